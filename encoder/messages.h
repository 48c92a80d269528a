// Every message of kestralon-encode, in one table: printf formats, written
// to stderr after "kestralon-encode: ".
#ifndef KESTRALON_ENCODER_MESSAGES_H
#define KESTRALON_ENCODER_MESSAGES_H

#include <stdarg.h>

#include <string>

enum EncoderMessage {
  // The command line.
  msg_needs_value,
  msg_bad_format_version,
  msg_bad_packing,
  msg_empty_template_key,
  msg_bad_date,
  msg_interpreter_lines,
  msg_bad_switch,
  msg_unknown_option,
  msg_no_output,
  msg_no_inputs,
  msg_folder_needs_recursive,
  msg_cannot_list_folder,
  msg_no_such_file,
  msg_over_itself,
  msg_same_target,
  msg_development_key,
  msg_development_template_key,
  // One file.
  msg_compile_error,
  msg_cannot_compile,
  msg_unknown_foreach,
  msg_cannot_encode_at,
  msg_cannot_encode,
  msg_warning_at,
  msg_warning,
  msg_compiler_warning,
  msg_cannot_read,
  msg_cannot_write,
  msg_cannot_fork,
  msg_compile_signal,
  msg_files_not_encoded,
  // Folders (-r).
  msg_output_overlaps,
  msg_output_not_empty,
  msg_output_stale,
  msg_refused,
  msg_cannot_write_because,
  msg_shown_source,
  msg_tree_summary,
  msg_reason_link_absolute,
  msg_reason_link_nothing,
  msg_reason_link_outside,
  msg_reason_link_elsewhere,
  msg_reason_link_left_out,
  msg_reason_special,
  msg_reason_folder_unreadable,
  msg_reason_not_a_folder,
  msg_reason_folder_not_made,
  // What the image cannot carry.
  msg_index_too_wide,
  msg_integer_too_wide,
  msg_nan,
  msg_value_type,
  msg_extended_value_too_wide,
  msg_unstored_operand,
  msg_function_type,
  msg_class_type,
  msg_builtin_method,
  encoder_message_count
};

inline constexpr const char *encoder_messages[encoder_message_count] = {
    "%s needs a value",
    "--format-version takes 1 to %d, not %s",
    "--pack takes none, fast or best, not %s",
    "--template-key must not be empty",
    "%s takes seconds since 1970, not %s",
    "--interpreter must be one line",
    "%s takes on or off, not %s",
    "unknown option %s (see --help)",
    "no output folder: give -o OUTDIR (see --help)",
    "no files to encode (see --help)",
    "%s is a folder: give --recursive to encode the files below it",
    "cannot read the folder %s: %s",
    "cannot read %s: no such file",
    "%s would be written over itself: choose another output folder",
    "%s and %s would both be written to %s: encode them into different folders",
    "warning: encoding under the development key: any development build of the loader opens "
    "these files (configure with -DKESTRALON_BASE_KEY=... for a release)",
    "warning: the template key is the development key",

    "%s:%u: %s",
    "%s: cannot be compiled",
    "%s:%u: a foreach loop of a form this encoder does not know",
    "%s:%u: cannot be encoded: %s",
    "%s: cannot be encoded: %s",
    "%s:%u: warning: %s",
    "%s: warning: %s",
    "warning: %s:%u: %s",
    "cannot read %s",
    "cannot write %s",
    "cannot start the compile of %s: %s",
    "%s: the compile ended with signal %d",
    "%d of %zu files not encoded",

    "the output folder %s and the folder %s overlap: choose an output folder outside the "
    "sources",
    "the output folder %s already holds files: give --force to write into it (files of the "
    "same names are replaced, the others are left as they are), or choose an empty one",
    "warning: %s holds %zu files that this run did not write",
    "%s: refused: %s",
    "cannot write %s: %s",
    "warning: %s is PHP source shown as text: copied as it is, readable by anyone who can "
    "read the copy (--exclude '*.phps' leaves such files out)",
    "%zu encoded, %zu copied, %zu refused",
    "a link to %s, an absolute path: not followed (replace the link by what it names)",
    "a link to %s, which does not exist",
    "a link to %s, outside the folders encoded: not followed (encode the folder it points "
    "into in the same run, or replace the link by what it names)",
    "a link to %s, which names another place in the copy than in the sources",
    "a link to %s, which this run leaves out or refuses",
    "not a regular file, folder or link: not copied",
    "cannot read the folder: %s",
    "something that is not a folder is in its place",
    "its folder could not be made",

    "array index %ld does not fit in 32 bits",
    "integer %ld does not fit in 32 bits",
    "a NaN number",
    "a value of type %u (objects and resources have no image form)",
    "an extended value above 32 bits",
    "opcode %u with a used %s (operand type %d), which the image does not store",
    "a function record of type %u",
    "a class that is not a user class",
    "class %s: its method %s() is built-in code of a parent class, which the image does not "
    "hold; calling it ends the encoded script",
};

// The lines of --dry-run, on stdout: what the run would do with each entry.
enum DryRunLine { dry_folder, dry_encode, dry_template, dry_copy, dry_link, dry_leave_out, dry_refuse };
inline constexpr const char *dry_run_lines[] = {
    "folder %s\n",
    "encode %s -> %s\n",
    "template %s -> %s\n",
    "copy %s -> %s\n",
    "link %s -> %s\n",
    "leave out %s\n",
    "refuse %s: %s\n",
};

// The message's text with its arguments. The id is taken as an int, the
// type that a variadic function's last named parameter must have.
inline std::string message_text(int id, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, id);
  vsnprintf(buffer, sizeof buffer, encoder_messages[id], args);
  va_end(args);
  return buffer;
}

#endif
