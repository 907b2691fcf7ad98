/*
 * Makes text fit to be put into the report's markup. Text goes through html_escape() and a link's
 * path through href_path(), while bounded_text() shortens text and tells its caller whether it
 * did. Cut before escaping, as a cut afterwards could split an entity.
 */
#include "report/html_text.h"

#include "base/text.h"

namespace tulve_tool {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Both kinds of quotes are replaced too, so the result also fits inside a quoted attribute.
  for_each_character(text, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        break;
      default:
        // Shown as Unicode's control pictures, since HTML doesn't allow most controls: escape,
        // 0x1B, becomes U+241B.
        if (c < 0x20) {
          append_utf8(out, U'\u2400' + c);
        } else if (c == 0x7F) {
          append_utf8(out, U'\u2421');
        } else {
          out.append(bytes);
        }
    }
  });
  return out;
}

std::string href_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char each : path) {
    // Unsigned, or a byte above 0x7F could be negative and index outside `hex`.
    const auto byte = static_cast<unsigned char>(each);
    // A colon is encoded, so "a:b" becomes "a%3Ab" and isn't taken for a scheme.
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (plain) {
      out += each;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string bounded_text(std::string_view text, size_t limit, bool& cut) {
  cut = text.size() > limit;
  if (!cut) return std::string(text);
  // Within the text, as it is longer than `limit`. A newline exactly there is kept, making the
  // result one byte longer than `limit`.
  size_t end = limit;
  // A line's end in the last eighth of what is kept ends it rather.
  const size_t newline = text.rfind('\n', limit);
  if (newline != std::string_view::npos && newline >= limit - limit / 8) {
    end = newline + 1;
  } else {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end));
}

std::string and_more(long long more, const std::string& singular, const std::string& plural) {
  return "and " + counted(more, "more " + singular, "more " + plural);
}

}  // namespace tulve_tool
