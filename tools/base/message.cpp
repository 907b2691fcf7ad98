#include "base/message.h"

#include <unistd.h>

#include <string>

#include "base/io.h"

namespace tulve_tool {
namespace {

std::string voice = "pthreads-tulve";

void say(std::string_view kind, std::string_view message) {
  std::string line = voice + ": ";
  line += kind;
  line += message;
  line += '\n';
  // Standard error is the last resort: there is no one to tell if it fails.
  write_all(STDERR_FILENO, line);
}

}  // namespace

int error(std::string_view message, int status) {
  say("", message);
  return status;
}

void warning(std::string_view message) { say("warning: ", message); }

void set_message_voice(std::string_view name) { voice = name; }

}  // namespace tulve_tool
