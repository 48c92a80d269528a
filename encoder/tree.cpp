// The deployable copy of folders; see tree.h.
#include "encoder/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "encoder/messages.h"

namespace fs = std::filesystem;

namespace {

// Turns folders into a flat list of entries, decides what becomes of each, and provides the calls
// that write them out. list_tree adds a folder's own entry and walk adds what lies below it;
// resolve_links then needs the list of the whole run, since a link may lead into another folder.
// Files and links are built under a temporary name and renamed into place. A folder is made with
// make_folder before its contents, and gets its final mode and times from keep_folder_status after
// them.
bool is_version_control(const std::string &name) {
  return name == ".git" || name == ".svn" || name == "CVS";
}

bool any_holds(const std::vector<std::string> &patterns, const fs::path &relative) {
  for (const std::string &p : patterns)
    if (pattern_holds(p, relative)) return true;
  return false;
}

// Compares without the dot and with case: "a.php" gives "php", "a.PHP" does not match it, and "a."
// has no ending.
bool has_ending(const fs::path &p, const std::vector<std::string> &endings) {
  std::string ext = p.extension().string();
  if (ext.size() < 2) return false;
  return std::find(endings.begin(), endings.end(), ext.substr(1)) != endings.end();
}

void walk(const fs::path &folder, const fs::path &relative, const fs::path &output,
          const TreeRules &rules, std::vector<TreeEntry> &entries) {
  std::vector<fs::path> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename());
  if (error) {
    // Still the last entry, because the caller pushed it just before this call and nothing is
    // pushed until the whole folder has been read.
    TreeEntry &e = entries.back();  // the folder's own entry
    e.kind = EntryKind::refused;
    e.reason = message_text(msg_reason_folder_unreadable, error.message().c_str());
    return;
  }
  // Directory order is arbitrary; sorting makes the list the same from run to run.
  std::sort(names.begin(), names.end());
  for (const fs::path &name : names) {
    TreeEntry e;
    e.source = folder / name;
    e.target = output / name;
    fs::path below = relative / name;
    // lstat describes a link itself, so a link to a folder is never walked into and cannot cause a
    // loop.
    if (lstat(e.source.c_str(), &e.status) != 0) {
      e.kind = EntryKind::refused;
      e.reason = strerror(errno);
      entries.push_back(e);
      continue;
    }
    // Exclusions come before any test of the type, so they also drop links and special files. The
    // version control names count for folders only: a plain file named .git stays.
    if (any_holds(rules.exclude_patterns, below) ||
        (S_ISDIR(e.status.st_mode) && !rules.keep_version_control &&
         is_version_control(name.string()))) {
      e.kind = EntryKind::left_out;
      entries.push_back(e);
      continue;
    }
    if (S_ISDIR(e.status.st_mode)) {
      e.kind = EntryKind::folder;
      // Must be pushed before the walk, which marks the last entry as refused when the folder
      // cannot be read.
      entries.push_back(e);
      walk(e.source, below, e.target, rules, entries);
      continue;
    }
    if (S_ISLNK(e.status.st_mode)) {
      e.kind = EntryKind::link;
      std::error_code ignored;
      e.link_text = fs::read_symlink(e.source, ignored).string();
    } else if (!S_ISREG(e.status.st_mode)) {
      e.kind = EntryKind::refused;
      e.reason = message_text(msg_reason_special);
    } else if (any_holds(rules.copy_patterns, below)) {
      e.kind = EntryKind::copy;
    } else if (rules.all_templates || any_holds(rules.template_patterns, below)) {
      e.kind = EntryKind::template_file;
    } else if (has_ending(below, rules.extensions)) {
      e.kind = EntryKind::script;
    } else {
      e.kind = EntryKind::copy;
    }
    e.shown_source = e.kind == EntryKind::copy && below.extension() == ".phps";
    entries.push_back(e);
  }
}

// Compares whole path elements: /a/b holds /a/b/c and /a/b itself, but not /a/bc.
bool within(const fs::path &path, const fs::path &folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// The temporary file of `target`: in its folder, so that the rename stays
// within one file system.
std::string temporary_name(const fs::path &target) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely on `"." + string`.
  std::string name = ".";
  name += target.filename().string();
  // mkstemp replaces the six X's, which must end the name.
  name += ".kestralon-XXXXXX";
  return (target.parent_path() / name).string();
}

void set_file_times(int fd, const struct stat &like) {
  struct timespec times[2] = {like.st_atim, like.st_mtim};
  futimens(fd, times);
}

void set_path_times(const char *path, const struct stat &like) {
  struct timespec times[2] = {like.st_atim, like.st_mtim};
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

// Writes through `fill` into a temporary file, then renames it to `target`.
template <typename Fill>
bool write_through_temporary(const fs::path &target, const struct stat *like, std::string &error,
                             Fill fill) {
  std::string name = temporary_name(target);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  bool ok = fill(fd, error);
  // Done after the writing, which can clear set-id bits. The mask drops the file type: 0100644
  // becomes 0644. Without `like` the file keeps the owner-only mode that mkstemp gives.
  if (ok && like && fchmod(fd, like->st_mode & 07777) != 0) {
    error = strerror(errno);
    ok = false;
  }
  // Set after the last write, which would change the modification time again.
  if (ok && like) set_file_times(fd, *like);
  // close runs even after a failure, and can itself report a delayed write error; testing ok keeps
  // the first error's text.
  if (close(fd) != 0 && ok) {
    error = strerror(errno);
    ok = false;
  }
  if (ok && rename(name.c_str(), target.c_str()) != 0) {
    error = strerror(errno);
    ok = false;
  }
  if (!ok) unlink(name.c_str());
  return ok;
}

bool write_all(int fd, const char *data, size_t size, std::string &error) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      error = strerror(n < 0 ? errno : EIO);
      return false;
    }
    data += n;
    size -= (size_t)n;
  }
  return true;
}

}  // namespace

bool pattern_holds(const std::string &pattern, const fs::path &relative) {
  std::string p = pattern;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "*.phps" holds for "docs/a.phps" by its last name. Trailing slashes are gone by now, so
  // "vendor/" is matched like "vendor".
  if (p.find('/') == std::string::npos)
    return fnmatch(p.c_str(), relative.filename().c_str(), 0) == 0;
  // The leading slash only ties the pattern to the top: "/build" holds for "build", not for
  // "a/build". It must go after the search for a slash above, or the pattern would match at any
  // depth.
  if (p[0] == '/') p.erase(0, 1);
  return fnmatch(p.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
}

void list_tree(const fs::path &input, const fs::path &output, const TreeRules &rules,
               std::vector<TreeEntry> &entries) {
  TreeEntry root;
  root.kind = EntryKind::folder;
  root.source = input;
  root.target = output;
  // Follows a link, unlike the lstat in walk, so the copy's top folder takes the mode and times of
  // the real folder.
  stat(input.c_str(), &root.status);  // a folder given may be a link to one
  entries.push_back(root);
  walk(input, fs::path(), output, rules, entries);
}

void resolve_links(const std::vector<TreeRoot> &roots, std::vector<TreeEntry> &entries) {
  // What the run writes, by its place in the copy.
  std::vector<fs::path> written;
  for (const TreeEntry &e : entries)
    if (e.kind != EntryKind::left_out && e.kind != EntryKind::refused)
      written.push_back(e.target.lexically_normal());
  // Sorted for the binary_search below.
  std::sort(written.begin(), written.end());

  for (TreeEntry &e : entries) {
    if (e.kind != EntryKind::link) continue;
    const char *text = e.link_text.c_str();
    std::error_code error;
    fs::path real = fs::canonical(e.source, error);
    // 0 is a valid message id, so -1 stands for no reason to refuse.
    int reason = -1;
    if (fs::path(e.link_text).is_absolute()) {
      reason = msg_reason_link_absolute;
    } else if (error) {
      reason = msg_reason_link_nothing;
    } else {
      const TreeRoot *root = nullptr;
      // With one root inside another, the innermost wins: for /s and /s/lib, the file /s/lib/a
      // belongs to /s/lib.
      for (const TreeRoot &r : roots)
        if (within(real, r.real) && (!root || within(r.real, root->real))) root = &r;
      if (!root) {
        reason = msg_reason_link_outside;
      } else {
        // With root /s copied to /o, the link /s/a/l with text "../b/f" has real /s/b/f, so copy
        // is /o/b/f; named is /o/a/../b/f, normalized to the same path, and the link is kept. A
        // link to another link is refused: canonical goes to the end of the chain, while named
        // stops at the first step.
        fs::path below = real.lexically_relative(root->real);
        fs::path copy = (below == "." ? root->output : root->output / below).lexically_normal();
        fs::path named = (e.target.parent_path() / e.link_text).lexically_normal();
        // Normalizing a text such as ".." or "../b/" leaves a trailing slash, which would make
        // equal places compare as different.
        if (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
        if (copy != named)
          reason = msg_reason_link_elsewhere;
        else if (!std::binary_search(written.begin(), written.end(), copy))
          reason = msg_reason_link_left_out;
      }
    }
    if (reason >= 0) {
      e.kind = EntryKind::refused;
      e.reason = message_text(reason, text);
    }
  }
}

bool write_file_atomically(const fs::path &target, const std::string &bytes, const struct stat *like,
                           std::string &error) {
  return write_through_temporary(target, like, error, [&](int fd, std::string &e) {
    return write_all(fd, bytes.data(), bytes.size(), e);
  });
}

bool copy_file_atomically(const fs::path &source, const fs::path &target, const struct stat &like,
                          std::string &error) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the walk.
  int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW);
  if (in < 0) {
    error = strerror(errno);
    return false;
  }
  bool ok = write_through_temporary(target, &like, error, [&](int fd, std::string &e) {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = strerror(errno);
        return false;
      }
      if (n == 0) return true;
      if (!write_all(fd, buffer, (size_t)n, e)) return false;
    }
  });
  close(in);
  return ok;
}

bool link_atomically(const std::string &text, const fs::path &target, const struct stat &like,
                     std::string &error) {
  // A free temporary name for the link: made as a file, then taken over.
  std::string name = temporary_name(target);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  close(fd);
  // symlink does not replace an existing file, so the reserved name must be freed first; if
  // something else takes it meanwhile, symlink fails.
  unlink(name.c_str());
  if (symlink(text.c_str(), name.c_str()) != 0) {
    error = strerror(errno);
    return false;
  }
  set_path_times(name.c_str(), like);
  // Replaces an existing link itself, not what it points to.
  if (rename(name.c_str(), target.c_str()) != 0) {
    error = strerror(errno);
    unlink(name.c_str());
    return false;
  }
  return true;
}

bool make_folder(const fs::path &target, std::string &error) {
  struct stat s;
  // lstat, so that a link to a folder is turned down and nothing is written through it.
  if (lstat(target.c_str(), &s) == 0) {
    if (S_ISDIR(s.st_mode)) return true;
    error = message_text(msg_reason_not_a_folder);
    return false;
  }
  // Owner-only but writable while it is filled, even when the source folder is read-only.
  if (mkdir(target.c_str(), 0700) != 0) {
    error = strerror(errno);
    return false;
  }
  return true;
}

// Call it after the contents are written: each new entry changes the folder's modification time,
// and a read-only mode would stop further writes.
void keep_folder_status(const fs::path &target, const struct stat &like) {
  chmod(target.c_str(), like.st_mode & 07777);
  set_path_times(target.c_str(), like);
}
