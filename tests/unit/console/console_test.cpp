#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace console = platform::console;
using namespace std::literals;

namespace {

struct stream_case {
  const char* name;
  std::FILE* stream;
  void (*write)(std::string_view);
};

// Each stream is pointed at a file opened in text mode (the mode in which Windows turns a line
// break into CR LF) while it is written, and is not flushed here: what the file holds is what
// the write itself put through.
TEST(console, writes_each_stream_byte_for_byte_and_flushes_it) {
  const std::string_view text = "one\ntwo\r\n\0three\n"sv;
  const char* path = "console_test_output.txt";
  for (const stream_case& c : {stream_case{"stdout", stdout, console::write_out},
                               stream_case{"stderr", stderr, console::write_error}}) {
    SCOPED_TRACE(c.name);
    std::fflush(c.stream);
    std::FILE* file = std::fopen(path, "w");
    ASSERT_NE(file, nullptr);
    const int saved = dup(fileno(c.stream));
    ASSERT_NE(saved, -1);
    ASSERT_NE(dup2(fileno(file), fileno(c.stream)), -1);
    c.write(text);
    dup2(saved, fileno(c.stream));
    close(saved);
    std::fclose(file);

    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::remove(path);
    EXPECT_EQ(written, text);
  }
}

}  // namespace
