// The folders that `kestralon-encode -r` turns into a deployable copy, and
// the writing of each output file.
//
// A folder given is walked without following any link: every entry below it
// becomes one entry of the copy, in the order of the walk (a folder before
// what it holds, names sorted byte for byte):
//
//   - folders are made (empty ones too); `.git`, `.svn` and `CVS` are left
//     out unless kept, and a folder matching an exclusion is left out whole;
//   - regular files are, by the first rule that holds: left out (an
//     exclusion), copied as they are (a copy pattern), encrypted as templates
//     (a template pattern), encoded (one of the script endings), copied;
//   - a link is written again as the same link when what its text names from
//     the copy is the copy of what it names in the sources (a link inside the
//     tree, or into another folder of the same run at the same place); any
//     other link (absolute, out of the folders, to nothing, to what the run
//     leaves out) is refused, never followed;
//   - anything else (a device, a pipe, a socket) is refused.
//
// Each output file is written under a temporary name in its folder and then
// renamed, so that an interrupted run leaves no half file; it keeps the mode
// and the times of its source.
#ifndef KESTRALON_ENCODER_TREE_H
#define KESTRALON_ENCODER_TREE_H

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

enum class EntryKind { folder, script, template_file, copy, link, left_out, refused };

struct TreeEntry {
  EntryKind kind = EntryKind::copy;
  std::filesystem::path source;  // as reached from the folder given
  std::filesystem::path target;  // below the output folder
  struct stat status {};         // of the source itself (a link's own)
  std::string link_text;         // a link's text
  std::string reason;            // why it is refused
  bool shown_source = false;     // a .phps file copied as it is
};

struct TreeRules {
  std::vector<std::string> extensions;  // endings of the scripts encoded
  std::vector<std::string> template_patterns, copy_patterns, exclude_patterns;
  bool keep_version_control = false;
  bool all_templates = false;  // --template: every file not copied is a template
};

// Whether a pattern holds for `relative` (a path below the folder given): a
// pattern with a "/" is matched against that path, "*" not crossing a "/"; one
// without, against the last name alone.
bool pattern_holds(const std::string &pattern, const std::filesystem::path &relative);

// The entries of the folder `input`, whose copy is the folder `output`, added
// to `entries`. `roots` holds every folder of the run (made absolute, links
// resolved) with its copy, to decide about links.
struct TreeRoot {
  std::filesystem::path real, output;
};
void list_tree(const std::filesystem::path &input, const std::filesystem::path &output,
               const TreeRules &rules, std::vector<TreeEntry> &entries);
// Decides about each link of `entries` once the whole run is listed.
void resolve_links(const std::vector<TreeRoot> &roots, std::vector<TreeEntry> &entries);

// Writes `bytes` as `target` through a temporary file in its folder, with the
// mode and times of `like` (when given). False with `error` set on failure;
// nothing is then left behind.
bool write_file_atomically(const std::filesystem::path &target, const std::string &bytes,
                           const struct stat *like, std::string &error);
// Copies the regular file `source` byte for byte in the same way.
bool copy_file_atomically(const std::filesystem::path &source, const std::filesystem::path &target,
                          const struct stat &like, std::string &error);
// Writes a link with `text` as `target` in the same way, with the link's times.
bool link_atomically(const std::string &text, const std::filesystem::path &target,
                     const struct stat &like, std::string &error);
// Makes the folder `target` when it is missing; false when something that is
// not a folder (a link among them) is in its place.
bool make_folder(const std::filesystem::path &target, std::string &error);
// Gives a folder the mode and times of `like` (once everything in it is written).
void keep_folder_status(const std::filesystem::path &target, const struct stat &like);

#endif
