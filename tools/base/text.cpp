/*
 * Splits text into words and lines, converts characters to and from UTF-8, and words durations,
 * counts, signals, commands and JSON strings for output. The splitters return views into the
 * caller's text, so that text must outlive them. json_string reaches decode_utf8 through the
 * header's for_each_character, which is where malformed bytes get replaced, and both signal names
 * draw on one table of abbreviations. Nothing is kept between calls here; only strsignal's buffer
 * lies outside the functions' own data.
 */
#include "base/text.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

namespace tulve_tool {

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    // npos is the largest size_t, so the minimum turns "no separator left" into the end of the
    // text.
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    found.push_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    // Steps over the newline, so "a\n\nb" gives "a", "" and "b". After a last line without one,
    // this lands past the size, which also ends the loop.
    at = end + 1;
  }
  return lines;
}

namespace {

// sigabbrev_np needs glibc 2.32; the standard signals of Linux on x86-64.
constexpr std::pair<int, const char*> signal_abbreviations[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"},   {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},     {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
    {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
    {SIGSTKFLT, "STKFLT"}, {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},   {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
    {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"}, {SIGURG, "URG"},     {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGIO, "IO"},     {SIGPWR, "PWR"},
    {SIGSYS, "SYS"},
};

// "" for a number without a name.
std::string signal_abbreviation(int number) {
  for (const auto& [each, abbreviation] : signal_abbreviations) {
    if (each == number) return std::string("SIG") + abbreviation;
  }
  // glibc reserves some real-time signals and settles SIGRTMIN at run time, so these are named by
  // their offset and cannot be in the constexpr table.
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  return {};
}

}  // namespace

// Does not check c: a surrogate or a value beyond U+10FFFF would be encoded as it stands, so the
// caller must rule those out. U+00E9 takes the second branch and gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `at` must be inside the text, as the lead byte is read unchecked. On a return of 0, c may hold a
// partly built value and must not be used.
size_t decode_utf8(std::string_view text, size_t at, char32_t& c) {
  // Where char is signed, a byte such as 0xC3 would be negative and pass for ASCII below without
  // this cast.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is under the 0x80 that two
  // bytes must reach.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

std::string duration_text(double seconds) {
  char text[64];
  // %.3g would switch to an exponent at 1000 of a unit: take the next unit
  // before that.
  if (seconds <= 0) {
    return "0 s";
  } else if (seconds < 0.0009995) {
    // The limit is 999.5 us, not 1000, because %.3g rounds from there up to "1e+03"; 0.0009996 s
    // thus becomes "1 ms".
    snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
  } else if (seconds < 0.9995) {
    snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
  } else if (seconds < 9.995) {
    snprintf(text, sizeof text, "%.3g s", seconds);
  } else {
    // From here %.3g would print "10" or more anyway; whole seconds also keep 1234 from turning
    // into "1.23e+03".
    snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

std::string shell_words(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& word : command) {
    if (!text.empty()) text += ' ';
    // An empty word has to be quoted as '' or the shell would drop it. Any character not listed,
    // such as a space, $ or ~, forces quotes too.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "-_./=:,+@%") == std::string::npos;
    if (plain) {
      text += word;
    } else {
      text += '\'';
      // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one
      // and reopens them: it's becomes 'it'\''s'.
      for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += '\'';
    }
  }
  return text;
}

std::string counted(long long count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::string signal_short_name(int number) {
  const std::string abbreviation = signal_abbreviation(number);
  return abbreviation.empty() ? "signal " + std::to_string(number) : abbreviation;
}

std::string signal_name(int number) {
  std::string name = "signal " + std::to_string(number);
  if (const std::string abbreviation = signal_abbreviation(number); !abbreviation.empty())
    name += " (" + abbreviation + ")";
  // Single-threaded here, so strsignal's buffer is ours.
  if (const char* description = strsignal(number); description != nullptr)
    name += std::string(", ") + description;
  return name;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for_each_character(text, [&](char32_t c, std::string_view bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      // Copies the bytes handed over, not those at the input's position: for a malformed byte they
      // are U+FFFD's, which keeps the output valid.
      out.append(bytes);
    }
  });
  return out + "\"";
}

}  // namespace tulve_tool
