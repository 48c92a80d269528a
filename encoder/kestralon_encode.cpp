// kestralon-encode: the encoder, as a module of the real PHP 4.3 command-line
// interpreter. The engine's own compiler compiles each source file; the
// classes and functions it adds to the compiler's tables and the main op
// array become the compiled image, which is sealed into a payload under the
// build's key and written as a script stub. Templates are encrypted into the
// template container.
//
// The module exports one PHP function, kestralon_encode_main($argv), which
// the driver script (encoder/driver.php) calls with the command line and
// whose result is the exit status. The shell script kestralon-encode starts
// the interpreter with this module and the driver.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/engine.h"
#include "encoder/image_form.h"
#include "encoder/image_from_engine.h"
#include "encoder/messages.h"
#include "encoder/tree.h"
#include "kestralon_build_info.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"
#include "tests/support/template_writer.h"

namespace fs = std::filesystem;

namespace {

const char build_key[] = KESTRALON_BASE_KEY_TEXT;
const char development_key[] = "S2VzdHJhbG9uIGRldmVsb3BtZW50IGtleSAyMDI2ISE=";
const char encoder_version[] = KESTRALON_VERSION_TEXT;
constexpr int newest_version = 12;

const char usage_text[] =
    "usage: kestralon-encode [options] -o OUTDIR FILE...\n"
    "       kestralon-encode -r [options] -o OUTDIR FOLDER|FILE...\n"
    "       kestralon-encode --template [options] -o OUTDIR FILE...\n"
    "\n"
    "Compiles each PHP source file with this PHP's compiler and writes it as an\n"
    "encoded script OUTDIR/<its file name>, which runs with the Kestralon loader of\n"
    "the same build (the key fingerprint of --version names the pair).\n"
    "With -r a folder becomes a deployable copy: OUTDIR itself for one folder,\n"
    "OUTDIR/<folder name> for each of several. Its PHP sources are encoded, templates\n"
    "encrypted, every other file copied byte for byte, modes and times kept; links are\n"
    "kept when they stay inside the copy and refused otherwise, never followed.\n"
    "\n"
    "  -o, --output OUTDIR       folder of the encoded files (made when missing)\n"
    "  -r, --recursive           copy the folders given, encoding what they hold\n"
    "      --ext LIST            file endings of the scripts encoded in folders\n"
    "                            (default: php,inc)\n"
    "      --template-files PAT  files matching PAT are encrypted as templates (-r)\n"
    "      --copy PAT            files matching PAT are copied as they are (-r)\n"
    "      --exclude PAT         files and folders matching PAT are left out (-r)\n"
    "                            A PAT with a \"/\" is matched against the path below\n"
    "                            the folder given, one without against the name alone;\n"
    "                            each of the three options may be given again\n"
    "      --keep-version-control  copy .git, .svn and CVS folders too (-r)\n"
    "      --force               write into an OUTDIR that already holds files (-r)\n"
    "      --dry-run             list what would be done, and write nothing\n"
    "      --format-version N    payload and image format, 1 to 12 (default 12)\n"
    "      --pack none|fast|best LZO1X packing of the payload (default: best)\n"
    "      --template-key TEXT   key of this application's templates, stored in each\n"
    "                            script (default: the build's key); with --template,\n"
    "                            the key the templates are encrypted under\n"
    "      --signature TEXT      signature shown by the diagnostic comment\n"
    "      --registered SECONDS  registration date, seconds since 1970 (default: now)\n"
    "      --date SECONDS        encoding date, seconds since 1970 (default: now)\n"
    "      --interpreter LINE    a \"#!\" line written before the stub (default: the\n"
    "                            source's own \"#!\" line, when it begins with one)\n"
    "      --crlf                stub line ends as CR LF\n"
    "      --short-open-tag on|off  whether \"<?\" opens PHP code (default: this PHP's setting)\n"
    "      --asp-tags on|off     whether \"<%\" opens PHP code (default: this PHP's setting)\n"
    "      --template            encrypt template files instead of encoding scripts\n"
    "  -q, --quiet               no progress lines and no warnings\n"
    "      --version             the encoder's version, the formats it writes and the\n"
    "                            key fingerprint\n"
    "  -h, --help                this text\n"
    "\n"
    "Exit status: 0 when everything was written, 1 when a file was refused (the others\n"
    "are written all the same) or the run was refused, 2 for a wrong command line.\n";

const char version_text[] =
    "kestralon-encode %s on the compiler of PHP %s (%s)\n"
    "writes: encoded scripts of payload and image formats 1 to %d (default %d), encoded "
    "templates\n"
    "key fingerprint: %s%s\n";

struct Options {
  std::string output;
  std::vector<std::string> inputs;
  bool recursive = false;
  std::vector<std::string> extensions{"php", "inc"};
  int version = newest_version;
  Packing packing = Packing::lzo1x_999;
  std::string template_key;
  std::string signature = std::string("Kestralon encoder ") + encoder_version;
  long long registered = -1, date = -1;
  std::string interpreter;
  bool crlf = false;
  int short_open_tag = -1, asp_tags = -1;
  bool templates = false, quiet = false;
  std::vector<std::string> template_patterns, copy_patterns, exclude_patterns;
  bool force = false, dry_run = false, keep_version_control = false;
};

// Set by -q: no progress lines and no warnings.
bool quiet = false;

void say(int id, ...) {
  va_list args;
  va_start(args, id);
  fputs("kestralon-encode: ", stderr);
  vfprintf(stderr, encoder_messages[id], args);
  fputc('\n', stderr);
  va_end(args);
}

// A count of seconds up to 2^32 - 1 needs more than a 32-bit long.
bool parse_number(const std::string &text, long long &number) {
  char *end = nullptr;
  errno = 0;
  number = strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  return !text.empty() && *end == 0 && number >= 0;
}

bool parse_switch(const std::string &text, int &value) {
  if (text == "on" || text == "1") value = 1;
  else if (text == "off" || text == "0") value = 0;
  else return false;
  return true;
}

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item[0] == '.' ? item.substr(1) : item);
  return items;
}

// 0: go on; 1: an error (said); 2: help or version printed.
int parse_options(const std::vector<std::string> &args, Options &o) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    auto value = [&](std::string &into) {
      if (i + 1 >= args.size()) {
        say(msg_needs_value, a.c_str());
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      fputs(usage_text, stdout);
      return 2;
    } else if (a == "--version") {
      printf(version_text, encoder_version, PHP_VERSION, KESTRALON_PHP4_ARCH_TEXT, newest_version,
             newest_version, KESTRALON_KEY_FINGERPRINT_TEXT,
             strcmp(build_key, development_key) == 0 ? " (the development key)" : "");
      return 2;
    } else if (a == "-o" || a == "--output") {
      if (!value(o.output)) return 1;
    } else if (a == "-r" || a == "--recursive") {
      o.recursive = true;
    } else if (a == "--ext") {
      if (!value(v)) return 1;
      o.extensions = split_list(v);
    } else if (a == "--format-version") {
      long long n;
      if (!value(v)) return 1;
      if (!parse_number(v, n) || n < 1 || n > newest_version) {
        say(msg_bad_format_version, newest_version, v.c_str());
        return 1;
      }
      o.version = (int)n;
    } else if (a == "--pack") {
      if (!value(v)) return 1;
      if (v == "none") o.packing = Packing::stored;
      else if (v == "fast") o.packing = Packing::lzo1x_1;
      else if (v == "best") o.packing = Packing::lzo1x_999;
      else {
        say(msg_bad_packing, v.c_str());
        return 1;
      }
    } else if (a == "--template-key") {
      if (!value(o.template_key)) return 1;
      if (o.template_key.empty()) {
        say(msg_empty_template_key);
        return 1;
      }
    } else if (a == "--signature") {
      if (!value(o.signature)) return 1;
    } else if (a == "--registered" || a == "--date") {
      long long n;
      if (!value(v)) return 1;
      if (!parse_number(v, n) || n > 0xFFFFFFFFLL) {
        say(msg_bad_date, a.c_str(), v.c_str());
        return 1;
      }
      (a == "--date" ? o.date : o.registered) = n;
    } else if (a == "--interpreter") {
      if (!value(o.interpreter)) return 1;
      if (o.interpreter.compare(0, 2, "#!") != 0) o.interpreter = "#!" + o.interpreter;
      if (o.interpreter.find_first_of("\r\n") != std::string::npos) {
        say(msg_interpreter_lines);
        return 1;
      }
    } else if (a == "--crlf") {
      o.crlf = true;
    } else if (a == "--short-open-tag" || a == "--asp-tags") {
      if (!value(v)) return 1;
      if (!parse_switch(v, a == "--asp-tags" ? o.asp_tags : o.short_open_tag)) {
        say(msg_bad_switch, a.c_str(), v.c_str());
        return 1;
      }
    } else if (a == "--template") {
      o.templates = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--template-files" || a == "--copy" || a == "--exclude") {
      if (!value(v)) return 1;
      (a == "--copy" ? o.copy_patterns : a == "--exclude" ? o.exclude_patterns : o.template_patterns)
          .push_back(v);
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--keep-version-control") {
      o.keep_version_control = true;
    } else if (a == "--") {
      o.inputs.insert(o.inputs.end(), args.begin() + (ptrdiff_t)i + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      say(msg_unknown_option, a.c_str());
      return 1;
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.output.empty()) {
    say(msg_no_output);
    return 1;
  }
  if (o.inputs.empty()) {
    say(msg_no_inputs);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the files
bool within(const fs::path &path, const fs::path &folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// What the run writes, in order. A file given is encoded (a template with
// --template) as OUTDIR/<its name>; with --recursive a folder becomes its
// copy: OUTDIR itself when it is the only input, OUTDIR/<its name> when
// there are several.
bool list_jobs(const Options &o, std::vector<TreeEntry> &jobs) {
  fs::path out(o.output);
  std::error_code ignored;
  fs::path out_real = fs::weakly_canonical(fs::absolute(out, ignored), ignored);
  TreeRules rules;
  rules.extensions = o.extensions;
  rules.template_patterns = o.template_patterns;
  rules.copy_patterns = o.copy_patterns;
  rules.exclude_patterns = o.exclude_patterns;
  rules.keep_version_control = o.keep_version_control;
  rules.all_templates = o.templates;
  std::vector<TreeRoot> roots;
  bool folders = false;
  for (const std::string &input : o.inputs) {
    std::error_code error;
    fs::path in = fs::absolute(input, error);
    if (fs::is_directory(in, error)) {
      if (!o.recursive) {
        say(msg_folder_needs_recursive, input.c_str());
        return false;
      }
      fs::path real = fs::canonical(in, error);
      if (within(out_real, real) || within(real, out_real)) {
        say(msg_output_overlaps, o.output.c_str(), input.c_str());
        return false;
      }
      fs::path copy = o.inputs.size() == 1 || real.filename().empty() ? out : out / real.filename();
      roots.push_back(TreeRoot{real, copy.lexically_normal()});
      list_tree(in, copy, rules, jobs);
      folders = true;
    } else if (fs::is_regular_file(in, error)) {
      TreeEntry e;
      e.kind = o.templates ? EntryKind::template_file : EntryKind::script;
      e.source = in;
      e.target = out / in.filename();
      stat(in.c_str(), &e.status);
      jobs.push_back(e);
    } else {
      say(msg_no_such_file, input.c_str());
      return false;
    }
  }
  resolve_links(roots, jobs);
  if (folders && !o.force && fs::is_directory(out, ignored) && !fs::is_empty(out, ignored)) {
    say(msg_output_not_empty, o.output.c_str());
    return false;
  }
  auto writes_file = [](const TreeEntry &e) {
    return e.kind == EntryKind::script || e.kind == EntryKind::template_file ||
           e.kind == EntryKind::copy;
  };
  for (const TreeEntry &job : jobs) {
    std::error_code error;
    if (writes_file(job) && fs::exists(job.target, error) &&
        fs::equivalent(job.source, job.target, error)) {
      say(msg_over_itself, job.source.c_str());
      return false;
    }
  }
  // Two entries of the same name would end up in one output file.
  std::vector<std::pair<fs::path, fs::path>> targets;
  for (const TreeEntry &job : jobs)
    if (job.kind != EntryKind::left_out && job.kind != EntryKind::refused)
      targets.emplace_back(job.target.lexically_normal(), job.source);
  std::sort(targets.begin(), targets.end());
  for (size_t i = 1; i < targets.size(); i++) {
    if (targets[i].first != targets[i - 1].first) continue;
    say(msg_same_target, targets[i - 1].second.c_str(), targets[i].second.c_str(),
        targets[i].first.c_str());
    return false;
  }
  return true;
}

bool read_whole(const fs::path &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return !in.bad();
}

// Writes an encoded file in its place, with the mode and times of its source.
bool write_output(const TreeEntry &job, const std::string &bytes) {
  std::error_code ignored;
  if (job.target.has_parent_path()) fs::create_directories(job.target.parent_path(), ignored);
  std::string error;
  if (write_file_atomically(job.target, bytes, &job.status, error)) return true;
  say(msg_cannot_write_because, job.target.c_str(), error.c_str());
  return false;
}

// ---------------------------------------------------------------- compiling
// A source that begins with "#" opens with a line that the command-line
// interpreter skips when it runs the file as its script: the "#!" line of a
// script that runs as a program, or any other line that begins with "#". The
// line runs to the first CR or LF, and a CR LF pair ends it as one; the rest is
// compiled from its second line on, as the interpreter numbers it. A line with
// no end is the whole file. The encoder compiles what the interpreter runs and
// keeps a "#!" line as the interpreter line of the stub.
struct LeadingLine {
  long skipped = 0;       // bytes left out of the compile, the line end included; 0: none
  std::string text;       // the line without its end
};

bool read_leading_line(const fs::path &path, LeadingLine &line) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return false;
  int c = fgetc(in);
  if (c == '#') {
    line.text += (char)c;
    while ((c = fgetc(in)) != EOF && c != '\n' && c != '\r') line.text += (char)c;
    line.skipped = (long)line.text.size() + (c == EOF ? 0 : 1);
    if (c == '\r' && fgetc(in) == '\n') line.skipped++;
  }
  bool failed = ferror(in) != 0;
  fclose(in);
  return !failed;
}

// The first error the compiler reported, caught by our error callback. The
// interpreter runs the encoder on one thread.
struct CompileError {
  bool set = false;
  int type = 0;
  char file[1024] = {};
  unsigned line = 0;
  char message[1024] = {};
};

CompileError *active_error = nullptr;
void (*engine_error_cb)(int, const char *, const uint, const char *, va_list);

void compile_error_cb(int type, const char *file, const uint line, const char *format, va_list args) {
  if (type & (E_WARNING | E_NOTICE | E_CORE_WARNING | E_COMPILE_WARNING | E_USER_WARNING |
              E_USER_NOTICE)) {
    if (quiet) return;
    char message[1024];
    vsnprintf(message, sizeof message, format, args);
    say(msg_compiler_warning, file ? file : "-", (unsigned)line, message);
    return;
  }
  if (active_error && !active_error->set) {
    active_error->set = true;
    active_error->type = type;
    snprintf(active_error->file, sizeof active_error->file, "%s", file ? file : "-");
    active_error->line = line;
    vsnprintf(active_error->message, sizeof active_error->message, format, args);
  }
  // A parse error makes the parser fail, and the compiler then bails out by
  // itself; every other error ends the compile here.
  if (type != E_PARSE) _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
}

// Compiles one file, from byte `skip` on (its leading line left out). No
// object with a destructor lives in this frame: the compiler leaves it by a
// bailout when the source has an error.
bool compile_source(const char *path, long skip, int short_tags, int asp_tags,
                    CompiledSource *compiled, CompileError *error TSRMLS_DC) {
  compiled->class_count_before = zend_hash_num_elements(CG(class_table));
  compiled->function_count_before = zend_hash_num_elements(CG(function_table));
  compiled->main = nullptr;

  zend_file_handle handle;
  memset(&handle, 0, sizeof handle);
  handle.type = ZEND_HANDLE_FILENAME;
  handle.filename = const_cast<char *>(path);

  zend_bool saved_short = CG(short_tags), saved_asp = CG(asp_tags);
  if (short_tags >= 0) CG(short_tags) = (zend_bool)short_tags;
  if (asp_tags >= 0) CG(asp_tags) = (zend_bool)asp_tags;
  zend_op_array *saved_active = CG(active_op_array);
  zend_bool saved_in_compilation = CG(in_compilation);

  active_error = error;
  engine_error_cb = zend_error_cb;
  zend_error_cb = compile_error_cb;
  zend_op_array *op_array = nullptr;
  zend_try {
    if (skip > 0) {
      // Opened as the compiler opens a file by its name (the same path for
      // __FILE__), then read from after the line, numbered from line 2: a
      // negative line number is where the scanner starts a file handed over
      // part read.
      handle.handle.fp = zend_fopen(path, &handle.opened_path);
      if (handle.handle.fp && fseek(handle.handle.fp, skip, SEEK_SET) == 0) {
        handle.type = ZEND_HANDLE_FP;
        CG(zend_lineno) = -2;
        op_array = compile_file(&handle, ZEND_INCLUDE TSRMLS_CC);
      }
    } else {
      op_array = compile_file(&handle, ZEND_INCLUDE TSRMLS_CC);
    }
  } zend_catch {
    op_array = nullptr;
  } zend_end_try();
  zend_error_cb = engine_error_cb;
  active_error = nullptr;

  CG(active_op_array) = saved_active;
  CG(in_compilation) = saved_in_compilation;
  CG(short_tags) = saved_short;
  CG(asp_tags) = saved_asp;
  if (op_array) zend_destroy_file_handle(&handle TSRMLS_CC);
  compiled->main = op_array;
  return op_array != nullptr;
}

// Rewrites the compiled code into the forms the image carries.
bool pair_loops(CompiledSource &compiled, unsigned &line TSRMLS_DC) {
  return compile_to_image_form(compiled.main, CG(function_table), compiled.function_count_before,
                               CG(class_table), compiled.class_count_before, &line TSRMLS_CC);
}

// ---------------------------------------------------------------- writing
// A sealed section whose length is a whole number of cipher blocks: the
// loader leaves the last 1 to 7 bytes of a section as they are stored, so
// the bytes after the checked span (which it decrypts, and neither checks
// nor uses) fill the last block, and every byte of the script is encrypted.
Bytes seal_whole_blocks(Section section) {
  size_t size = section_plain(section).size();
  section.tail.assign((8 - size % 8) % 8, 0);
  return seal_section(section, build_key);
}

Bytes sealed_payload(const Payload &payload) {
  Bytes first = seal_whole_blocks(inner_section(payload)), second;
  Records outer;
  outer.version(payload.version);
  if (payload.version >= 10) {
    second = seal_whole_blocks(image_section(payload));
    outer.split((uint32_t)first.size());
  }
  return assemble_payload(outer.end().bytes, first, second);
}

std::string encoded_script(const Options &o, const std::string &interpreter,
                           const ImageRecord &image, long now) {
  Records inner;
  inner.signature(o.signature);
  inner.registration_date((uint32_t)(o.registered >= 0 ? o.registered : now));
  inner.encoding_date((uint32_t)(o.date >= 0 ? o.date : now));
  if (!o.template_key.empty()) inner.template_key(o.template_key);
  Payload payload;
  payload.version = o.version;
  payload.inner = inner.end().bytes;
  payload.image = encode_image(image);
  payload.packing = o.packing;

  Stub stub;
  stub.payload = base64_text(sealed_payload(payload));
  stub.interpreter = interpreter;
  stub.code =
      "if(!function_exists('kestralon_load')){echo \"This script is encoded: it runs with the "
      "Kestralon loader.\\n\";exit(1);}\n";
  if (!o.crlf) return write_stub(stub);
  // CR LF line ends. The loader checks the body blind to line ends, but the
  // "#!" line byte for byte up to its line feed: its carriage return is
  // part of what its checksum covers.
  if (!stub.interpreter.empty()) stub.interpreter += "\r";
  std::string lf = write_stub(stub), crlf;
  for (size_t i = 0; i < lf.size(); i++) {
    if (lf[i] == '\n' && (i == 0 || lf[i - 1] != '\r')) crlf += '\r';
    crlf += lf[i];
  }
  return crlf;
}

bool encode_in_this_process(const Options &o, const TreeEntry &job, long now TSRMLS_DC) {
  CompiledSource compiled;
  CompileError error;
  std::string path = job.source.string();
  LeadingLine leading;
  if (!read_leading_line(job.source, leading)) {
    say(msg_cannot_read, path.c_str());
    return false;
  }
  if (!compile_source(path.c_str(), leading.skipped, o.short_open_tag, o.asp_tags, &compiled,
                      &error TSRMLS_CC)) {
    if (error.set)
      say(msg_compile_error, error.file, error.line, error.message);
    else
      say(msg_cannot_compile, path.c_str());
    return false;
  }
  unsigned line = 0;
  if (!pair_loops(compiled, line TSRMLS_CC)) {
    say(msg_unknown_foreach, path.c_str(), line);
    return false;
  }
  std::vector<EncodeProblem> problems;
  ImageRecord image = image_from_engine(compiled, (uint32_t)o.version, problems TSRMLS_CC);
  bool carried = true;
  for (const EncodeProblem &p : problems) {
    if (p.warning && quiet) continue;
    if (p.line)
      say(p.warning ? msg_warning_at : msg_cannot_encode_at, path.c_str(), p.line, p.what.c_str());
    else
      say(p.warning ? msg_warning : msg_cannot_encode, path.c_str(), p.what.c_str());
    if (!p.warning) carried = false;
  }
  if (!carried) return false;
  // An interpreter line given on the command line wins over the source's.
  std::string interpreter = o.interpreter;
  if (interpreter.empty() && leading.text.compare(0, 2, "#!") == 0) interpreter = leading.text;
  return write_output(job, encoded_script(o, interpreter, image, now));
}

// Each file is compiled in a child process of its own: a source with an
// error leaves the compiler halfway, and the next file then starts again
// from the engine as it was, with none of the names the last one declared.
bool encode_script(const Options &o, const TreeEntry &job, long now TSRMLS_DC) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    say(msg_cannot_fork, job.source.c_str(), strerror(errno));
    return false;
  }
  if (child == 0) {
    bool ok = encode_in_this_process(o, job, now TSRMLS_CC);
    fflush(stderr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) say(msg_compile_signal, job.source.c_str(), WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool encode_template(const Options &o, const TreeEntry &job) {
  std::string text;
  if (!read_whole(job.source, text)) {
    say(msg_cannot_read, job.source.c_str());
    return false;
  }
  Template t;
  t.text = text;
  t.version = (uint32_t)o.version;
  std::string key = o.template_key.empty() ? std::string(build_key) : o.template_key;
  return write_output(job, write_template(t, key));
}

// Lists what the run would do, on stdout; nothing is written.
int dry_run(const std::vector<TreeEntry> &jobs) {
  size_t refused = 0;
  for (const TreeEntry &e : jobs) {
    switch (e.kind) {
      case EntryKind::folder: printf(dry_run_lines[dry_folder], e.target.c_str()); break;
      case EntryKind::script: printf(dry_run_lines[dry_encode], e.source.c_str(), e.target.c_str()); break;
      case EntryKind::template_file:
        printf(dry_run_lines[dry_template], e.source.c_str(), e.target.c_str());
        break;
      case EntryKind::copy: printf(dry_run_lines[dry_copy], e.source.c_str(), e.target.c_str()); break;
      case EntryKind::link: printf(dry_run_lines[dry_link], e.target.c_str(), e.link_text.c_str()); break;
      case EntryKind::left_out: printf(dry_run_lines[dry_leave_out], e.source.c_str()); break;
      case EntryKind::refused:
        printf(dry_run_lines[dry_refuse], e.source.c_str(), e.reason.c_str());
        refused++;
        break;
    }
  }
  return refused ? 1 : 0;
}

// The files below `out` that the run did not write.
size_t stale_files(const fs::path &out, const std::vector<TreeEntry> &jobs) {
  std::vector<fs::path> written;
  for (const TreeEntry &e : jobs) written.push_back(e.target.lexically_normal());
  std::sort(written.begin(), written.end());
  size_t stale = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(out, error); !error && it != fs::end(it);
       it.increment(error)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) continue;
    if (!std::binary_search(written.begin(), written.end(), it->path().lexically_normal())) stale++;
  }
  return stale;
}

int encoder_main(const std::vector<std::string> &args TSRMLS_DC) {
  Options o;
  int parsed = parse_options(args, o);
  if (parsed) return parsed == 2 ? 0 : 2;
  quiet = o.quiet;
  std::vector<TreeEntry> jobs;
  if (!list_jobs(o, jobs)) return 1;
  if (o.dry_run) return dry_run(jobs);
  bool under_development_key = strcmp(build_key, development_key) == 0;
  if (!quiet && under_development_key && (!o.templates || o.template_key.empty()))
    say(msg_development_key);
  if (!quiet && !o.templates && !o.template_key.empty() && o.template_key == development_key)
    say(msg_development_template_key);

  std::error_code ignored;
  bool had_files = fs::is_directory(o.output, ignored) && !fs::is_empty(o.output, ignored);
  long now = (long)time(nullptr);
  size_t encodings = 0;
  for (const TreeEntry &e : jobs)
    if (e.kind == EntryKind::script || e.kind == EntryKind::template_file) encodings++;
  size_t encoded = 0, copied = 0, refused = 0, count = 0;
  std::vector<fs::path> failed_folders;
  std::vector<const TreeEntry *> folders;
  for (const TreeEntry &e : jobs) {
    bool below_failed = false;
    for (const fs::path &f : failed_folders) below_failed = below_failed || within(e.target, f);
    if (below_failed && e.kind != EntryKind::left_out) {
      say(msg_refused, e.source.c_str(), encoder_messages[msg_reason_folder_not_made]);
      refused++;
      continue;
    }
    std::string error;
    switch (e.kind) {
      case EntryKind::folder: {
        // The output folder itself may be a link to a folder; nothing below it.
        bool made = folders.empty() || e.target == fs::path(o.output).lexically_normal()
                        ? (fs::create_directories(e.target, ignored), fs::is_directory(e.target, ignored))
                        : make_folder(e.target, error);
        if (!made) {
          if (error.empty()) error = strerror(errno);
          say(msg_cannot_write_because, e.target.c_str(), error.c_str());
          failed_folders.push_back(e.target);
          refused++;
        } else {
          folders.push_back(&e);
        }
        break;
      }
      case EntryKind::script:
      case EntryKind::template_file: {
        count++;
        if (!quiet && encodings > 1) fprintf(stderr, "[%zu/%zu] %s\n", count, encodings, e.source.c_str());
        bool ok = e.kind == EntryKind::template_file ? encode_template(o, e)
                                                     : encode_script(o, e, now TSRMLS_CC);
        ok ? encoded++ : refused++;
        break;
      }
      case EntryKind::copy:
        if (e.shown_source && !quiet) say(msg_shown_source, e.source.c_str());
        if (copy_file_atomically(e.source, e.target, e.status, error)) {
          copied++;
        } else {
          say(msg_cannot_write_because, e.target.c_str(), error.c_str());
          refused++;
        }
        break;
      case EntryKind::link:
        if (link_atomically(e.link_text, e.target, e.status, error)) {
          copied++;
        } else {
          say(msg_cannot_write_because, e.target.c_str(), error.c_str());
          refused++;
        }
        break;
      case EntryKind::left_out:
        break;
      case EntryKind::refused:
        say(msg_refused, e.source.c_str(), e.reason.c_str());
        refused++;
        break;
    }
  }
  // A folder's mode and times once all it holds is written: the deepest first.
  for (size_t i = folders.size(); i-- > 0;) keep_folder_status(folders[i]->target, folders[i]->status);

  if (o.recursive) {
    if (had_files && !quiet) {
      size_t stale = stale_files(o.output, jobs);
      if (stale) say(msg_output_stale, o.output.c_str(), stale);
    }
    if (!quiet || refused) say(msg_tree_summary, encoded, copied, refused);
  } else if (refused && jobs.size() > 1) {
    say(msg_files_not_encoded, (int)refused, jobs.size());
  }
  return refused ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- the module
ZEND_FUNCTION(kestralon_encode_main) {
  (void)this_ptr;
  (void)return_value_used;
  zval *argv = nullptr;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, const_cast<char *>("a"), &argv) == FAILURE) return;
  std::vector<std::string> args;
  bool first = true;
  for (Bucket *p = Z_ARRVAL_P(argv)->pListHead; p; p = p->pListNext) {
    zval *item = *(zval **)p->pData;
    if (first) {  // the driver script's own name
      first = false;
      continue;
    }
    if (item->type != IS_STRING) continue;
    args.emplace_back(item->value.str.val, (size_t)item->value.str.len);
  }
  long status = encoder_main(args TSRMLS_CC);
  RETURN_LONG(status);
}

namespace {

zend_function_entry encoder_functions[] = {
    {const_cast<char *>("kestralon_encode_main"), ZEND_FN(kestralon_encode_main), nullptr},
    {nullptr, nullptr, nullptr},
};

zend_module_entry encoder_module_entry = {
    STANDARD_MODULE_HEADER,
    const_cast<char *>("kestralon_encode"),
    encoder_functions,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    const_cast<char *>(encoder_version),
    STANDARD_MODULE_PROPERTIES,
};

}  // namespace

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void) { return &encoder_module_entry; }
