/*
 * Turns CTest's JSON listing of a build tree into ctest_test records and works out what each needs
 * before it can run. list_ctest_tests runs ctest and hands its output to parse_ctest_listing,
 * which finds the JSON object, checks its kind and version, and fills one record per test,
 * property by property. A property with no known handling does not stop the parse; its name is
 * kept in the record, and reason_not_run later refuses the test for it. test_environment builds
 * the variables for a test from the same record. Errors come back as text, with an empty result
 * for success.
 */
#include "run/ctest_list.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "base/text.h"
#include "run/gtest_list.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace tulve_tool {
namespace {

std::string single_quoted(const std::string& text) { return "'" + text + "'"; }

// Properties that change nothing in how one run of a test runs or is
// judged: the order of a single pass over the suite (DEPENDS, COST), what
// CTest attaches to a dashboard, labels (which the selection has used
// already), and how CTest itself signals a test it times out.
const std::set<std::string, std::less<>> properties_without_effect = {"ATTACHED_FILES",
                                                                      "ATTACHED_FILES_ON_FAIL",
                                                                      "COST",
                                                                      "DEPENDS",
                                                                      "LABELS",
                                                                      "MEASUREMENT",
                                                                      "PROCESSOR_AFFINITY",
                                                                      "TIMEOUT_SIGNAL_NAME",
                                                                      "TIMEOUT_SIGNAL_GRACE_PERIOD",
                                                                      "GENERATED_RESOURCE_SPEC_FILE"};

}  // namespace

#ifndef TULVE_HAVE_NLOHMANN_JSON

bool ctest_supported() { return false; }

// Leaves the vector untouched and returns the one message for a build without the JSON library;
// list_ctest_tests relies on it for that text.
failure parse_ctest_listing(std::string_view, std::vector<ctest_test>&) {
  return "this build of pthreads-tulve cannot read CTest's list of tests: it was built without "
         "nlohmann-json (Debian: nlohmann-json3-dev)";
}

#else

bool ctest_supported() { return true; }

namespace {

using json = nlohmann::json;

// A property's value as a list: CTest writes lists as arrays, and a single
// string is a list of one.
bool as_list(const json& value, std::vector<std::string>& list) {
  // Clearing first means a repeated property replaces the earlier list instead of adding to it. An
  // empty array gives an empty list and counts as success.
  list.clear();
  if (value.is_string()) {
    list.push_back(value.get<std::string>());
    return true;
  }
  if (!value.is_array()) return false;
  for (const json& each : value) {
    // The words before the bad element stay in the list, so its content means nothing after a
    // false return.
    if (!each.is_string()) return false;
    list.push_back(each.get<std::string>());
  }
  return true;
}

// CMake's truth: ON, YES, TRUE, Y and nonzero numbers.
bool as_flag(const json& value, bool& flag) {
  if (value.is_boolean()) {
    flag = value.get<bool>();
  } else if (value.is_number()) {
    flag = value.get<double>() != 0;
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // A numeric string is true when it holds only digits and dots and at least one character other
    // than 0 and dot: "010" is true, "0.0" is false. Other strings, such as "off" or the empty
    // one, are false, not errors; only a value of another JSON type makes the function fail.
    flag = text == "ON" || text == "YES" || text == "TRUE" || text == "Y" ||
           (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
            text.find_first_not_of("0.") != std::string::npos);
  } else {
    return false;
  }
  return true;
}

bool as_number(const json& value, double& number) {
  if (value.is_number()) {
    number = value.get<double>();
    return true;
  }
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  char* end = nullptr;
  number = strtod(text.c_str(), &end);
  // The whole string must be consumed: "30" passes, while "30s" leaves end at the 's' and fails.
  // The empty string needs its own check, since end then points at the terminator although nothing
  // was read.
  return !text.empty() && end != nullptr && *end == '\0';
}

// One property into the test, or why its value is not what CTest writes.
failure take_property(const std::string& name, const json& value, ctest_test& test) {
  const auto list = [&](std::vector<std::string>& into) -> failure {
    if (as_list(value, into)) return std::nullopt;
    return "property " + name + " is not a list";
  };
  const auto flag = [&](bool& into) -> failure {
    if (as_flag(value, into)) return std::nullopt;
    return "property " + name + " is not true or false";
  };
  double number = 0;
  if (name == "WORKING_DIRECTORY") {
    if (!value.is_string()) return "property WORKING_DIRECTORY is not a string";
    test.working_directory = value.get<std::string>();
  } else if (name == "ENVIRONMENT") {
    return list(test.environment);
  } else if (name == "ENVIRONMENT_MODIFICATION") {
    return list(test.environment_modification);
  } else if (name == "TIMEOUT") {
    if (!as_number(value, number) || number < 0) return "property TIMEOUT is not a number of seconds";
    // CTest takes 0 for no timeout of the test's own.
    if (number > 0) test.timeout = number;
  } else if (name == "WILL_FAIL") {
    return flag(test.will_fail);
  } else if (name == "SKIP_RETURN_CODE") {
    // The round trip through int rejects fractions: 2.5 becomes 2 and differs. A whole number such
    // as -1 passes here but is dropped by the range check below, leaving the code unset.
    if (!as_number(value, number) || number != static_cast<int>(number))
      return "property SKIP_RETURN_CODE is not a whole number";
    // CTest ignores a code outside an exit status's range.
    if (number >= 0 && number <= 255) test.skip_return_code = static_cast<int>(number);
  } else if (name == "PASS_REGULAR_EXPRESSION") {
    return list(test.pass_expressions);
  } else if (name == "FAIL_REGULAR_EXPRESSION") {
    return list(test.fail_expressions);
  } else if (name == "SKIP_REGULAR_EXPRESSION") {
    return list(test.skip_expressions);
  } else if (name == "DISABLED") {
    return flag(test.disabled);
  } else if (name == "RUN_SERIAL") {
    return flag(test.run_serial);
  } else if (name == "RESOURCE_LOCK") {
    return list(test.resource_locks);
  } else if (name == "PROCESSORS") {
    if (!as_number(value, number)) return "property PROCESSORS is not a number";
    // Clamps before the cast, so that a huge value such as 1e12 becomes 1048576 and does not
    // overflow int. 0 becomes 1, and 2.7 is cut to 2.
    test.processors = number < 1 ? 1 : number > 1 << 20 ? 1 << 20 : static_cast<int>(number);
  } else if (name == "REQUIRED_FILES") {
    return list(test.required_files);
  } else if (name == "FIXTURES_SETUP") {
    return list(test.fixtures_setup);
  } else if (name == "FIXTURES_CLEANUP") {
    return list(test.fixtures_cleanup);
  } else if (name == "FIXTURES_REQUIRED") {
    return list(test.fixtures_required);
  } else if (!properties_without_effect.contains(name)) {
    // An unknown property is no parse error: one such test must not make the rest of the listing
    // unusable.
    test.unhonoured.push_back(name);
  }
  return std::nullopt;
}

failure take_test(const json& object, ctest_test& test) {
  if (!object.is_object()) return std::string("a test is not an object");
  const auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return std::string("a test has no name");
  test.name = name->get<std::string>();
  const std::string where = "test " + single_quoted(test.name) + ": ";
  // A missing command is accepted and leaves the vector empty, which reason_not_run reports for
  // this test alone. A command of the wrong type fails the whole listing.
  if (const auto command = object.find("command"); command != object.end()) {
    if (!as_list(*command, test.command)) return where + "its command is not a list of words";
  }
  if (const auto properties = object.find("properties"); properties != object.end()) {
    if (!properties->is_array()) return where + "its properties are not a list";
    for (const json& each : *properties) {
      // An entry that is not an object gets end() for both iterators, so the check below rejects
      // it before either is dereferenced.
      const auto property = each.is_object() ? each.find("name") : each.end();
      const auto value = each.is_object() ? each.find("value") : each.end();
      if (property == each.end() || !property->is_string() || value == each.end())
        return where + "a property has no name or no value";
      if (const failure failed = take_property(property->get<std::string>(), *value, test))
        return where + *failed;
    }
  }
  return std::nullopt;
}

// The listing object in what ctest printed. CTest runs a build tree's
// CTEST_CUSTOM_PRE_TEST and CTEST_CUSTOM_POST_TEST commands around the
// listing too, with their output on the same standard output: before it,
// and after its closing brace, which ends no line. ctest writes the object
// with its opening and closing braces alone at the start of a line and
// everything between indented, so it starts at such a '{' and ends at such
// a '}'; the first of these spans that reads as CTest's object is the
// listing.
json listing_document(std::string_view text) {
  // The usual case is output that is nothing but the listing. The false argument makes the parser
  // return a discarded value instead of throwing, here and for the spans below. Valid JSON of
  // another kind is returned as it is, for the caller to reject.
  const json whole = json::parse(text.begin(), text.end(), nullptr, false);
  if (!whole.is_discarded()) return whole;
  const auto at_line_start = [&](size_t at) { return at == 0 || text[at - 1] == '\n'; };
  std::vector<size_t> ends;
  for (size_t at = text.find('}'); at != std::string_view::npos; at = text.find('}', at + 1))
    if (at_line_start(at)) ends.push_back(at);
  for (size_t start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
    if (!at_line_start(start)) continue;
    // Tries the furthest closing brace first and moves inwards. If a later command also printed a
    // '}' at the start of a line, the longer span fails to parse and the next shorter one is
    // tried.
    for (auto end = ends.rbegin(); end != ends.rend() && *end > start; ++end) {
      json document = json::parse(text.begin() + start, text.begin() + *end + 1, nullptr, false);
      // The object check has to come first, because value() throws on anything else, a discarded
      // parse included.
      if (document.is_object() && document.value("kind", json()) == "ctestInfo") return document;
    }
  }
  // No span matched, so this is the discarded value, which parse_ctest_listing reports as not
  // being a JSON object.
  return whole;
}

}  // namespace

// The reasons for a bad document start with "it" or "its" so that they read on after the text
// list_ctest_tests puts before them.
failure parse_ctest_listing(std::string_view text, std::vector<ctest_test>& tests) {
  tests.clear();
  const json document = listing_document(text);
  if (document.is_discarded() || !document.is_object()) return std::string("it is not a JSON object");
  const auto kind = document.find("kind");
  if (kind == document.end() || *kind != "ctestInfo") return std::string("its kind is not ctestInfo");
  const auto version = document.find("version");
  // contains must precede the subscript: on a const object, operator[] requires the key to exist
  // and does not insert it.
  if (version == document.end() || !version->is_object() || !version->contains("major") ||
      (*version)["major"] != 1)
    return std::string("its format is not version 1, which this pthreads-tulve reads");
  const auto listed = document.find("tests");
  if (listed == document.end() || !listed->is_array()) return std::string("it has no list of tests");
  for (const json& each : *listed) {
    ctest_test test;
    // One malformed test fails the listing. The tests read before it stay in the vector, so
    // callers must check the result before using them.
    if (const failure failed = take_test(each, test)) return failed;
    tests.push_back(std::move(test));
  }
  return std::nullopt;
}

#endif

failure list_ctest_tests(const std::string& ctest_path, const std::vector<std::string>& selection,
                         const std::vector<std::string>& environment, double timeout_seconds,
                         std::vector<ctest_test>& tests) {
  // Without JSON support ctest is not started at all; the call only fetches the explanation.
  if (!ctest_supported()) return parse_ctest_listing("", tests);
  // The first word is the program's name as the child sees it, while ctest_path says what to run.
  // The selection follows unchanged, so its order and repeated options are kept.
  std::vector<std::string> argv = {"ctest", "--show-only=json-v1"};
  argv.insert(argv.end(), selection.begin(), selection.end());
  std::string listing;
  const std::string question = "; is this a CTest build tree (ctest 3.14 or later)?";
  if (const failure failed =
          run_for_listing(ctest_path, argv, environment, timeout_seconds, question, listing))
    return failed;
  if (const failure failed = parse_ctest_listing(listing, tests))
    return "'" + shell_words(argv) + "' printed no list of tests: " + *failed;
  return std::nullopt;
}

failure test_environment(const std::vector<std::string>& base, const ctest_test& test,
                         std::vector<std::string>& result) {
  // By name, in the order first seen, so that the result keeps ours.
  std::vector<std::string> order;
  // An empty optional marks a variable that is unset but whose place in the order is kept, so a
  // later modification can set it again in the same position.
  std::map<std::string, std::optional<std::string>> values;
  // Splits at the first '=', so "A=b=c" gives A the value "b=c". A repeated name keeps its first
  // position and takes the last value. Returns false, changing nothing, for an entry with no '='
  // or no name.
  const auto set = [&](const std::string& entry) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    const std::string name = entry.substr(0, equals);
    if (!values.contains(name)) order.push_back(name);
    values[name] = entry.substr(equals + 1);
    return true;
  };
  // The result is ignored here: a malformed inherited entry is dropped, whereas one in the test's
  // own ENVIRONMENT is an error.
  for (const auto& entry : base) set(entry);
  for (const auto& entry : test.environment) {
    if (!set(entry)) return "its ENVIRONMENT entry " + single_quoted(entry) + " is not NAME=VALUE";
  }
  // This copy must be taken after ENVIRONMENT and before the first modification, because "reset"
  // goes back to exactly this state.
  const auto after_environment = values;
  for (const auto& entry : test.environment_modification) {
    const size_t equals = entry.find('=');
    // The search starts after '=' and stops at the first colon, so the value may contain more of
    // them: "PATH=path_list_append:/a:/b" gives the operation path_list_append and the value
    // "/a:/b". Without an '=' there is no search, as npos + 1 would wrap to 0.
    const size_t colon = equals == std::string::npos ? std::string::npos : entry.find(':', equals + 1);
    if (equals == 0 || colon == std::string::npos)
      return "its ENVIRONMENT_MODIFICATION entry " + single_quoted(entry) + " is not NAME=OP:VALUE";
    const std::string name = entry.substr(0, equals);
    const std::string operation = entry.substr(equals + 1, colon - equals - 1);
    const std::string value = entry.substr(colon + 1);
    // Must run before values[name] below, which creates the entry and would make the name look
    // already seen.
    if (!values.contains(name)) order.push_back(name);
    std::optional<std::string>& current = values[name];
    // A copy, so the assignments below can build on the old value; an unset variable counts as
    // empty.
    const std::string now = current.value_or("");
    if (operation == "reset") {
      const auto found = after_environment.find(name);
      // A name first introduced by a modification is not in the copy, so resetting it makes it
      // unset.
      current = found == after_environment.end() ? std::nullopt : found->second;
    } else if (operation == "set") {
      current = value;
    } else if (operation == "unset") {
      current.reset();
    } else if (operation == "string_append") {
      current = now + value;
    } else if (operation == "string_prepend") {
      current = value + now;
    } else if (operation == "path_list_append") {
      // The separator is added only when there is something to separate: "/a" with "/b" appended
      // gives "/a:/b", but an unset or empty variable becomes just "/b". The three list branches
      // below follow the same rule.
      current = now.empty() ? value : now + ":" + value;
    } else if (operation == "path_list_prepend") {
      current = now.empty() ? value : value + ":" + now;
    } else if (operation == "cmake_list_append") {
      current = now.empty() ? value : now + ";" + value;
    } else if (operation == "cmake_list_prepend") {
      current = now.empty() ? value : value + ";" + now;
    } else {
      return "its ENVIRONMENT_MODIFICATION entry " + single_quoted(entry) +
             " has an operation CTest does not know";
    }
  }
  // The result is touched only once every entry has been accepted, so a failure leaves the
  // caller's vector as it was.
  result.clear();
  for (const auto& name : order) {
    if (const auto& value = values[name]) result.push_back(name + "=" + *value);
  }
  return std::nullopt;
}

// Returns the first reason found. DISABLED is not looked at here, so a disabled test can still
// give no reason.
std::optional<std::string> reason_not_run(const ctest_test& test) {
  if (!test.unhonoured.empty()) {
    std::string names;
    for (const auto& each : test.unhonoured) names += (names.empty() ? "" : ", ") + each;
    return "pthreads-tulve does not honour its " + names;
  }
  if (test.command.empty())
    return std::string("CTest has no command for it (a configuration to give with -C?)");
  struct stat status;
  // An empty directory means the one ctest was started in and is not checked. The mode is read
  // only if stat succeeded, since status is otherwise not filled in.
  if (!test.working_directory.empty() &&
      (stat(test.working_directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
    return "its working directory " + test.working_directory + " is missing";
  for (const auto& file : test.required_files) {
    std::string path = file;
    // With the directory "/b" or "/b/", the file "in.txt" is looked up as "/b/in.txt". With no
    // directory the name stays relative to our own working directory.
    if (!file.starts_with('/') && !test.working_directory.empty())
      path = test.working_directory + (test.working_directory.ends_with('/') ? "" : "/") + file;
    // stat follows symbolic links, so a dangling link counts as missing, while a directory
    // satisfies the requirement.
    if (stat(path.c_str(), &status) != 0) return "its required file " + path + " is missing";
  }
  return std::nullopt;
}

}  // namespace tulve_tool
