// One formatted line straight to standard output with write(2), bypassing
// stdio, so that a stub's record of what it saw lands in order among the
// library's lines without touching the stream the library writes through.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

static void trace_line(const char* format, va_list args) {
  char line[256];
  int length = vsnprintf(line, sizeof line - 1, format, args);
  if (length < 0) return;
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  line[length++] = '\n';
  (void)!write(STDOUT_FILENO, line, (size_t)length);
}
