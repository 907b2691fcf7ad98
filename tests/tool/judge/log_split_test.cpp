// Taking the library's lines out of a run's output: whatever the program
// printed, and however the bytes are cut into reads, what is left is the
// program's own output exactly.
#include "judge/log_split.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace tulve_tool;

namespace {

// Records both streams as they arrive. Program bytes are joined, since they may come in several
// pieces, while library lines stay apart and carry no newline. Both are copied, so nothing depends
// on the views after the call.
struct collected : output_splitter::receiver {
  std::string program_bytes;
  std::vector<std::string> library_lines;
  void program(std::string_view bytes) override { program_bytes.append(bytes); }
  void library(std::string_view line) override { library_lines.emplace_back(line); }
};

// Fed whole, and again a byte at a time.
std::vector<collected> split_both_ways(const std::string& output) {
  // Both elements exist from the start because the splitters deliver into them by reference; a
  // vector that grew later could move them.
  std::vector<collected> results(2);
  output_splitter whole(results[0]);
  whole.feed(output);
  whole.finish();
  output_splitter bytewise(results[1]);
  // Single bytes put a cut at every possible place, including inside a library line, so the
  // splitter has to carry its match over from one feed to the next.
  for (const char c : output) bytewise.feed(std::string_view(&c, 1));
  bytewise.finish();
  return results;
}

using namespace std::string_literals;

TEST(OutputSplitter, LeavesTheProgramsOwnOutput) {
  struct row {
    const char* what;
    std::string output;
    std::string program;
    std::vector<std::string> library;
  };
  // A library line goes together with its newline, so the program's text on either side joins up:
  // "total: " and "42\n" become "total: 42\n". A form counts only when it runs up to a newline,
  // which is why "Unlocked the mutex!" and an unterminated "Call to sem_post" stay with the
  // program. In "Call to Call to pthread_join" the first "Call to " is the program's, so a failed
  // match must look for a new start within what it held. The s suffix keeps the NUL bytes that a
  // plain literal would end at.
  const row table[] = {
      {"lines of both",
       "Call to pthread_mutex_lock\nhello\nCall to sem_post\n",
       "hello\n",
       {"Call to pthread_mutex_lock", "Call to sem_post"}},
      {"a partial line before a library line",
       "total: Call to pthread_mutex_unlock\n42\n",
       "total: 42\n",
       {"Call to pthread_mutex_unlock"}},
      {"a partial line across two library lines",
       "a Call to sem_wait\nb Unlocked the mutex\nc\n",
       "a b c\n",
       {"Call to sem_wait", "Unlocked the mutex"}},
      {"the start of a form, then a library line",
       "Call to Call to pthread_join\n",
       "Call to ",
       {"Call to pthread_join"}},
      {"every form",
       "Wrapped worker thread called. Going to sleep for 73021\nUnlocked the mutex\n"
       "Locked the mutex again after a random delay\nSpurious return from cond_wait\n"
       "Proceeding with pthread_cond_wait\nCall to pthread_cond_wait\n",
       "",
       {"Wrapped worker thread called. Going to sleep for 73021", "Unlocked the mutex",
        "Locked the mutex again after a random delay", "Spurious return from cond_wait",
        "Proceeding with pthread_cond_wait", "Call to pthread_cond_wait"}},
      {"library-like lines of the program's own",
       "Call to my_function\nCall to sem_trywait\nCall to pthread_mutex_lock2\nCall to pthread_mutex_lock \n"
       "call to pthread_join\nWrapped worker thread called. Going to sleep for \n"
       "Wrapped worker thread called. Going to sleep for 12345678901\nUnlocked the mutex!\n",
       "Call to my_function\nCall to sem_trywait\nCall to pthread_mutex_lock2\nCall to pthread_mutex_lock \n"
       "call to pthread_join\nWrapped worker thread called. Going to sleep for \n"
       "Wrapped worker thread called. Going to sleep for 12345678901\nUnlocked the mutex!\n",
       {}},
      // The library never writes a call line for pthread_create, nor a
      // start delay beyond its longest or with a leading zero.
      {"forms the library cannot write",
       "Call to pthread_create\nWrapped worker thread called. Going to sleep for 100001\n"
       "Wrapped worker thread called. Going to sleep for 099999\n"
       "Wrapped worker thread called. Going to sleep for 00\n",
       "Call to pthread_create\nWrapped worker thread called. Going to sleep for 100001\n"
       "Wrapped worker thread called. Going to sleep for 099999\n"
       "Wrapped worker thread called. Going to sleep for 00\n",
       {}},
      {"the shortest and the longest start delays",
       "Wrapped worker thread called. Going to sleep for 0\n"
       "Wrapped worker thread called. Going to sleep for 100000\n",
       "",
       {"Wrapped worker thread called. Going to sleep for 0",
        "Wrapped worker thread called. Going to sleep for 100000"}},
      {"a program line that is exactly a form is taken as the library's",
       "Call to pthread_join\n",
       "",
       {"Call to pthread_join"}},
      {"a final line without a newline", "Call to sem_post\nbye", "bye", {"Call to sem_post"}},
      {"a final form without a newline is the program's", "Call to sem_post", "Call to sem_post", {}},
      {"binary output",
       "\0\x01\xff\nCall to sem_post\n\x80\0Call to sem_wait\n\0"s,
       "\0\x01\xff\n\x80\0\0"s,
       {"Call to sem_post", "Call to sem_wait"}},
      {"empty lines", "\n\nCall to sem_post\n\n", "\n\n\n", {"Call to sem_post"}},
      {"a long line ending in a form",
       std::string(100000, 'x') + "Call to pthread_once\n",
       std::string(100000, 'x'),
       {"Call to pthread_once"}},
  };
  for (const auto& each : table) {
    // Both ways of feeding must give the same result, so how the output was cut can never show.
    for (const auto& result : split_both_ways(each.output)) {
      EXPECT_EQ(result.program_bytes, each.program) << each.what;
      EXPECT_EQ(result.library_lines, each.library) << each.what;
    }
  }
}

// A prompt printed without a newline reaches its reader before the program
// goes on; only what may begin a library line is held back.
TEST(OutputSplitter, HoldsBackOnlyWhatMayBeginALibraryLine) {
  struct row {
    std::string fed;
    std::string passed_on;
  };
  // In "progress: C" the C may begin "Call to", so it waits. After "for 12" another digit or the
  // newline may follow, so the whole line waits. The x after pthread_mutex_lock rules out a form,
  // and everything held is let go at once.
  const row table[] = {
      {"Your name? ", "Your name? "},
      {"progress: C", "progress: "},
      {"done. Call to pthr", "done. "},
      {"Wrapped worker thread called. Going to sleep for 12", ""},
      {"Call to pthread_mutex_lockx", "Call to pthread_mutex_lockx"},
  };
  for (const auto& each : table) {
    collected result;
    output_splitter splitter(result);
    splitter.feed(each.fed);
    // Checked before finish, while the possible start of a library line is still held.
    EXPECT_EQ(result.program_bytes, each.passed_on) << each.fed;
    splitter.finish();
    // None of the rows has a newline to complete a form, so finish must hand back the held bytes,
    // and the program gets all that was fed.
    EXPECT_EQ(result.program_bytes, each.fed) << each.fed;
  }
}

// 50 MB in the pieces a pipe gives, with the library's lines among the
// program's at every offset of a piece.
TEST(OutputSplitter, KeepsFiftyMegabytesExact) {
  std::string output;
  std::string program;
  size_t library_lines = 0;
  // 50u << 20 is 52428800 bytes. Lines whose number divides by 7 have no newline, and a library
  // line follows each number that divides by 3, so at 0, 21, 42 and so on it lands in the middle
  // of a program line.
  for (size_t line = 0; output.size() < 50u << 20; ++line) {
    const std::string mine = "line " + std::to_string(line) + (line % 7 == 0 ? " partial " : "\n");
    output += mine;
    program += mine;
    if (line % 3 == 0) {
      output += "Call to pthread_mutex_lock\n";
      ++library_lines;
    }
  }
  collected result;
  output_splitter splitter(result);
  // 4093 is prime, so the cuts drift through the lines instead of falling at the same place in
  // each. substr shortens the last piece to what is left.
  for (size_t at = 0; at < output.size(); at += 4093)
    splitter.feed(std::string_view(output).substr(at, 4093));
  splitter.finish();
  EXPECT_EQ(result.library_lines.size(), library_lines);
  // A plain comparison, so that a mismatch does not print two strings of some 50 MB.
  EXPECT_TRUE(result.program_bytes == program);
}

// A run's log is read from its start, whatever was read of it before; a
// log that cannot be read says so rather than passing for an empty one.
TEST(SplitFile, ReadsTheWholeLogOrSaysItCannot) {
  char name[] = "/tmp/tulve-split-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file has no name from here on and lives until its descriptor is closed, so nothing is left
  // behind if an assertion ends the test early.
  unlink(name);
  const std::string log = "mine\nCall to sem_post\nmore";
  ASSERT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  collected split;
  // The write left the file offset at the end, so reading on from there would find nothing;
  // split_file has to begin at byte 0.
  EXPECT_TRUE(split_file(fd, split));
  EXPECT_EQ(split.program_bytes, "mine\nmore");
  EXPECT_EQ(split.library_lines, std::vector<std::string>{"Call to sem_post"});
  collected whole;
  // With false nothing is taken out, and the library's line arrives among the program's bytes.
  // This second pass also shows that the first one does not use up the log.
  EXPECT_TRUE(split_file(fd, whole, false));
  EXPECT_EQ(whole.program_bytes, log);
  close(fd);

  // A directory gives a valid descriptor whose reads fail, which brings out the read error without
  // a damaged file.
  const int directory = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  collected unread;
  EXPECT_FALSE(split_file(directory, unread));
  close(directory);
}

}  // namespace
