// The HTML report in a real browser: headless Chromium, with the network
// off, opens the report of a session with two kinds of crash and a
// deadlock, and is driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ended by a NUL, commands on its
// descriptor 3, answers and events on 4). It checks that nothing is logged
// as an error and no request is made but the page's own, that the visible
// text holds the counts, rate and kinds of the summary for people, that
// every <details> opens and shows what it folds, that a narrow window
// needs no sideways scrolling, and that the page prints. A screenshot of
// the whole page is kept in the build tree for a reviewer.
//
// Exits 0 when it passes, 1 when it fails, 77 (a skip) when Chromium or the
// JSON reader is missing, unless CI=true, where that is a failure.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tool_run.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

using namespace tulve_test;

namespace {

int failures = 0;

void check(bool holds, const std::string& what) {
  if (holds) return;
  ++failures;
  std::cout << "FAILED: " << what << '\n';
}

int skip(const std::string& why) {
  if (const char* ci = getenv("CI"); ci != nullptr && std::string(ci) == "true") {
    std::cout << why << ", and CI=true needs the browser test\n";
    return 1;
  }
  std::cout << "skipped: " << why << '\n';
  return 77;
}

std::string find_chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const std::string command = std::string("command -v ") + name + " 2>/dev/null";
    FILE* found = popen(command.c_str(), "r");
    if (found == nullptr) continue;
    char path[4096] = {};
    const bool got = fgets(path, sizeof path, found) != nullptr;
    pclose(found);
    std::string text = path;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (got && !text.empty()) return text;
  }
  return {};
}

#ifdef TULVE_HAVE_NLOHMANN_JSON

using json = nlohmann::json;

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    const size_t at = alphabet.find(c);
    if (at == std::string::npos) continue;
    value = value << 6 | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(value >> bits & 0xFF);
    }
  }
  return out;
}

// Chromium on a pipe, its page's session, and what it has said.
class browser {
 public:
  browser(const std::string& chromium, const std::string& profile, const std::string& log, bool sandbox) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The network off: as root a namespace of its own without one (a
      // user's would leave no sandbox), and in any case no proxy or name
      // that leads anywhere.
      if (geteuid() == 0) unshare(CLONE_NEWNET);
      dup2(commands[0], 3);
      dup2(answers[1], 4);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      std::vector<std::string> argv = {chromium,
                                       "--headless",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--disable-extensions",
                                       "--proxy-server=127.0.0.1:9",
                                       "--host-resolver-rules=MAP * ~NOTFOUND",
                                       "--user-data-dir=" + profile,
                                       "--remote-debugging-pipe"};
      if (!sandbox) argv.push_back("--no-sandbox");
      argv.push_back("about:blank");
      std::vector<char*> words;
      for (auto& each : argv) words.push_back(each.data());
      words.push_back(nullptr);
      execv(chromium.c_str(), words.data());
      _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    to_ = commands[1];
    from_ = answers[0];
  }

  ~browser() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      // Browser.close has asked it to end; a browser that did not is ended.
      for (int waited = 0; waited < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++waited) usleep(50000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  // The answer to a command, the events meanwhile kept; null when the
  // browser went or said nothing for a minute (a safety net, not a
  // measure).
  json call(const std::string& method, const json& params = json::object(), bool in_page = true) {
    const int id = ++last_id_;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (in_page && !session_.empty()) message["sessionId"] = session_;
    const std::string text = message.dump() + std::string(1, '\0');
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    for (;;) {
      json next = receive();
      if (next.is_null()) return nullptr;
      if (next.contains("id") && next["id"] == id) {
        if (next.contains("error")) {
          std::cout << method << ": " << next["error"].dump() << '\n';
          return nullptr;
        }
        return next["result"];
      }
      events.push_back(std::move(next));
    }
  }

  // Events until one named `method` comes.
  bool wait_for(const std::string& method) {
    for (const auto& each : events) {
      if (each.value("method", "") == method) return true;
    }
    for (;;) {
      json next = receive();
      if (next.is_null()) return false;
      events.push_back(next);
      if (next.value("method", "") == method) return true;
    }
  }

  void attach(const std::string& session) { session_ = session; }
  bool started() const { return pid_ > 0 && to_ >= 0; }

  std::vector<json> events;

 private:
  json receive() {
    for (;;) {
      if (const size_t end = buffer_.find('\0'); end != std::string::npos) {
        const std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(message, nullptr, false);
      }
      pollfd ready{from_, POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t got = read(from_, chunk, sizeof chunk);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int last_id_ = 0;
  std::string session_;
  std::string buffer_;
};

// What the page shows once every <details> is opened.
constexpr const char* open_everything = R"((() => {
  const all = [...document.querySelectorAll('details')];
  all.forEach(each => { each.open = true; });
  const shown = all.filter(each => each.open && [...each.children].slice(1).every(child => child.getClientRects().length > 0));
  const table = document.querySelector('table.verdicts');
  const headings = [...table.rows[0].cells].map(cell => cell.innerText.trim());
  const cells = [...table.rows[1].cells].map(cell => cell.innerText.trim());
  return JSON.stringify({details: all.length, shown: shown.length, scripts: document.scripts.length,
                         headings, cells, text: document.body.innerText});
})())";

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator();
       ++it)
    found.insert((*it)[1]);
  return found;
}

std::string cell_under(const json& page, const std::string& heading) {
  const auto& headings = page["headings"];
  for (size_t i = 0; i < headings.size() && i < page["cells"].size(); ++i) {
    if (headings[i] == heading) return page["cells"][i];
  }
  return "(no column " + heading + ")";
}

int run_test(const std::string& chromium) {
  if (!have_gdb()) return skip("gdb is not installed (Debian: gdb), which the deadlock's stacks need");
  scratch_directory scratch;
  std::filesystem::create_directory(scratch / "count");
  const host_result session =
      run_tool({"-n", "8", "-j", "4", "--deadlock-after", "0.3", "--keep", scratch / "logs", "--html",
                scratch / "report.html", "--", host_path("tool_report_host"), scratch / "count"},
               zero_delays());
  if (session.exit_status != 1) {
    std::cout << "the session: " << describe(session);
    return 1;
  }
  const std::string summary = session.out;

  // Chromium's sandbox cannot be had as root, nor where no user namespace
  // can be made (in a chroot, as CI's fresh Debian roots are): it says so
  // and ends, and is started again without it. It loads nothing but the
  // report, which runs no script.
  bool sandbox = geteuid() != 0;
  std::optional<browser> started;
  json target;
  for (int attempt = 0; attempt < 2 && target.is_null(); ++attempt) {
    started.emplace(chromium, scratch / ("profile" + std::to_string(attempt)), scratch / "chromium.log",
                    sandbox);
    if (!started->started()) return skip("cannot start " + chromium);
    target = started->call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target.is_null() || !sandbox ||
        read_file(scratch / "chromium.log").find("sandbox") == std::string::npos)
      break;
    std::cout << "no sandbox can be had here; started without it:\n" << read_file(scratch / "chromium.log");
    sandbox = false;
  }
  browser& chrome = *started;
  const json attached = target.is_null()
                            ? json()
                            : chrome.call("Target.attachToTarget",
                                          {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  if (attached.is_null()) {
    std::cout << "the browser did not answer; its log:\n" << read_file(scratch / "chromium.log");
    return 1;
  }
  chrome.attach(attached["sessionId"]);
  for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"})
    chrome.call(domain);
  chrome.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1100}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  const std::string url = "file://" + scratch / "report.html";
  chrome.call("Page.navigate", {{"url", url}});
  check(chrome.wait_for("Page.loadEventFired"), "the page loads");

  // The whole page as it opens, for a reviewer to look at.
  const json metrics = chrome.call("Page.getLayoutMetrics");
  const double height = metrics.is_null() ? 900 : metrics["cssContentSize"].value("height", 900.0);
  chrome.call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", 1100}, {"height", static_cast<int>(height)}, {"deviceScaleFactor", 1}, {"mobile", false}});
  const json shot = chrome.call("Page.captureScreenshot", {{"format", "png"}});
  check(!shot.is_null(), "a screenshot");
  if (!shot.is_null()) {
    std::ofstream file(TULVE_SCREENSHOT_PATH, std::ios::binary);
    file << base64_decode(shot.value("data", ""));
    std::cout << (file.flush() ? "screenshot: " : "cannot write the screenshot ") << TULVE_SCREENSHOT_PATH
              << '\n';
  }

  chrome.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1100}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  const json evaluated =
      chrome.call("Runtime.evaluate", {{"expression", open_everything}, {"returnByValue", true}});
  check(!evaluated.is_null() && evaluated["result"].contains("value"), "the page can be read");
  const json page = evaluated.is_null()
                        ? json::object()
                        : json::parse(evaluated["result"].value("value", "{}"), nullptr, false);
  const std::string text = page.value("text", "");

  // The counts, the rate and the kinds of the summary for people.
  check(cell_under(page, "runs") == first_cell(summary, "runs"), "the runs: " + cell_under(page, "runs"));
  for (const char* verdict : {"passed", "crashed", "deadlocked"}) {
    const std::string count = first_cell(summary, verdict);
    if (count != "0") check(cell_under(page, verdict) == count, std::string(verdict) + ": " + count);
  }
  const std::string rate = summary.substr(summary.find("failure rate") + 12);
  const std::string rate_text =
      rate.substr(rate.find_first_not_of(' '), rate.find('\n') - rate.find_first_not_of(' '));
  check(cell_under(page, "failure rate") == rate_text, "the failure rate " + rate_text);
  const std::set<std::string> kinds = matches(summary, R"(\[kind ([0-9a-f]+)\])");
  check(kinds.size() == 3, "three kinds in the summary");
  for (const auto& id : kinds)
    check(text.find("kind " + id) != std::string::npos, "kind " + id + " is shown");
  for (const auto& share : matches(summary, R"(\n  ([0-9]+ runs?, [0-9.]+% \(95% CI [0-9.%-]+\)), first)"))
    check(text.find(share) != std::string::npos, "the kind's share " + share);
  // The program's markup as text, and no script at all.
  check(text.find("Assertion") != std::string::npos &&
            text.find("<script>alert(2)</script>") != std::string::npos,
        "the assertion's markup shows as text");
  check(page.value("scripts", -1) == 0, "no script in the page");
  // Every <details> opens and shows what it folds: the stacks among them.
  check(page.value("details", 0) >= 4, "the settings and each kind's stacks fold");
  check(page.value("shown", -1) == page.value("details", 0), "every <details> opens");
  check(text.find("Thread ") != std::string::npos, "the stacks show once opened");

  // Legible in a narrow window: nothing but the wide tables, which scroll
  // in their place, is wider than it.
  chrome.call("Emulation.setDeviceMetricsOverride",
              {{"width", 360}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", true}});
  const json narrow = chrome.call(
      "Runtime.evaluate", {{"expression", "document.documentElement.scrollWidth"}, {"returnByValue", true}});
  check(!narrow.is_null() && narrow["result"].value("value", 9999) <= 360,
        "a narrow window scrolls no page sideways (" + (narrow.is_null() ? std::string("?") : narrow.dump()) +
            ")");
  const json printed = chrome.call("Page.printToPDF");
  check(!printed.is_null() && printed.value("data", "").size() > 1000, "the page prints");

  // Nothing logged as an error, no request but the page itself.
  for (const json& event : chrome.events) {
    const std::string method = event.value("method", "");
    const json& params = event.contains("params") ? event["params"] : json::object();
    if (method == "Runtime.exceptionThrown") check(false, "an exception: " + params.dump());
    if (method == "Runtime.consoleAPICalled" &&
        (params.value("type", "") == "error" || params.value("type", "") == "assert"))
      check(false, "a console error: " + params.dump());
    if (method == "Log.entryAdded" && params.value("entry", json::object()).value("level", "") == "error")
      check(false, "an error logged: " + params.dump());
    if (method == "Network.requestWillBeSent" &&
        params.value("request", json::object()).value("url", "") != url)
      check(false, "a request: " + params.value("request", json::object()).value("url", ""));
  }
  chrome.call("Browser.close", json::object(), false);
  if (failures > 0) std::cout << "the summary:\n" << summary << "the page's text:\n" << text << '\n';
  return failures == 0 ? 0 : 1;
}

#endif

}  // namespace

int main() {
  const std::string chromium = find_chromium();
  if (chromium.empty()) return skip("chromium is not installed (Debian: chromium)");
#ifdef TULVE_HAVE_NLOHMANN_JSON
  return run_test(chromium);
#else
  return skip("built without nlohmann-json (Debian: nlohmann-json3-dev), which reads the browser's answers");
#endif
}
