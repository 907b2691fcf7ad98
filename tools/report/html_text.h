// The text of the HTML report: what a program printed, its stacks, names
// and paths made into text that a browser shows and never runs, whatever
// the bytes; and the lists that must stay short however many runs there
// were.
#pragma once

#include <string>
#include <string_view>

namespace tulve_tool {

// Text for an element's content or a quoted attribute value: the five
// characters markup gives a meaning to as references, a byte that is not
// valid UTF-8 as U+FFFD, and a control character but tab and newline as
// its picture (U+2400 on), so that an escape sequence cannot hide.
std::string html_escape(std::string_view text);

// A relative path for an href: every byte but letters, digits and
// "-._~/" percent-encoded, so that no part of it reads as a scheme
// ("javascript:"), a query or a fragment.
std::string href_path(std::string_view path);

// At most `limit` bytes of `text`, cut at a line's end where one is near
// and never inside a UTF-8 sequence; `cut` says whether it was.
std::string bounded_text(std::string_view text, size_t limit, bool& cut);

// "and 3 more kinds" for a list cut after what it shows.
std::string and_more(long long more, const std::string& singular, const std::string& plural);

}  // namespace tulve_tool
