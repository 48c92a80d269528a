// Running the built kestralon-run from the end-to-end tests, and the small
// fixtures they write: encoded scripts made with the tests/support writers.
#ifndef KESTRALON_TESTS_E2E_RUN_TOOL_H
#define KESTRALON_TESTS_E2E_RUN_TOOL_H

#include <stdio.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

namespace e2e {

namespace fs = std::filesystem;

inline const fs::path binary_dir = KESTRALON_BINARY_DIR;
inline const fs::path source_dir = KESTRALON_SOURCE_DIR;
inline const fs::path examples_build_dir = binary_dir / "examples";
inline const std::string key_text = KESTRALON_BASE_KEY_TEXT;

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when the program did not exit
  bool crashed = false;  // ended by a signal
};

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline int process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
}

// The command line that runs kestralon-run with `args` in `cwd`, its
// standard error into `err_file`, dates shown in UTC.
inline std::string tool_command(const std::vector<std::string> &args, const fs::path &cwd,
                                const fs::path &err_file) {
#if defined(_WIN32)
  // cmd.exe: arguments in double quotes (the tests pass none that hold one);
  // TZ comes from the test's own environment.
  _putenv_s("TZ", "UTC");
  auto quote = [](const std::string &text) { return "\"" + text + "\""; };
  std::string command = "cd /d " + quote(cwd.string()) + " && " +
                        quote((binary_dir / "kestralon-run.exe").string());
#else
  auto quote = [](const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  std::string command = "cd " + quote(cwd.string()) + " && TZ=UTC exec " +
                        quote((binary_dir / "kestralon-run").string());
#endif
  for (const std::string &arg : args) command.append(" ").append(quote(arg));
  return command + " 2>" + quote(err_file.string());
}

// Runs kestralon-run with `args` in `cwd`.
inline ToolRun run_tool(const std::vector<std::string> &args, const fs::path &cwd = examples_build_dir) {
  // One file per test process: ctest runs the tests side by side.
  fs::path err_file = binary_dir / ("e2e-stderr-" + std::to_string(process_id()) + ".txt");
  ToolRun run;
#if defined(_WIN32)
  FILE *pipe = _popen(tool_command(args, cwd, err_file).c_str(), "rb");
#else
  FILE *pipe = popen(tool_command(args, cwd, err_file).c_str(), "r");
#endif
  if (pipe == nullptr) return run;
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, count);
#if defined(_WIN32)
  // An exit code beyond 255 is an exception code: the program crashed.
  int status = _pclose(pipe);
  run.crashed = status < 0 || status > 255;
  if (!run.crashed) run.status = status;
#else
  int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.crashed = WIFSIGNALED(status);
#endif
  run.err = read_file(err_file);
  fs::remove(err_file);
  return run;
}

// Folders made by this test process, removed when it ends.
struct FixtureDirs {
  std::vector<fs::path> made;
  ~FixtureDirs() {
    std::error_code ignored;
    for (const fs::path &dir : made) fs::remove_all(dir, ignored);
  }
};
inline FixtureDirs fixture_dirs;

// A fresh folder for one test's files, of this process alone (ctest runs
// the tests side by side).
inline fs::path fixture_dir(const std::string &name) {
  fs::path dir = binary_dir / "e2e-fixtures" / (name + "-" + std::to_string(process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fixture_dirs.made.push_back(dir);
  return dir;
}

inline std::string payload_of(const ImageRecord &image, Bytes inner = Records().end().bytes) {
  Payload payload;
  payload.inner = std::move(inner);
  payload.image = encode_image(image);
  return seal_payload(payload, key_text);
}

inline std::string stub_of(const std::string &payload) {
  Stub stub;
  stub.payload = payload;
  return write_stub(stub);
}

// The arguments that examples/NAME/args gives kestralon-run.
inline std::vector<std::string> example_args(const std::string &name) {
  std::istringstream words(read_file(source_dir / "examples" / name / "args"));
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

// What examples/NAME prints on this build's platform: expected.txt, or
// where the platform's runtime prints it differently (doubles),
// expected.win32.txt on Windows and expected.i386.txt on 32-bit Linux.
inline std::string expected_output(const std::string &name) {
  fs::path folder = source_dir / "examples" / name;
#if defined(_WIN32)
  fs::path own = folder / "expected.win32.txt";
#elif defined(__i386__)
  fs::path own = folder / "expected.i386.txt";
#else
  fs::path own = folder / "expected.txt";
#endif
  return read_file(fs::exists(own) ? own : folder / "expected.txt");
}

inline std::vector<std::string> example_names() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(source_dir / "examples"))
    if (fs::exists(entry.path() / "args")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace e2e

#endif
