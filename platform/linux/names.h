// The one resolver of names beneath a directory, for both programs: kivo's DOS file services
// (beneath the working directory) and kivo-host's served directory.
//
//   open_parent_beneath(root, name, &last)
//       The directory that holds the last component of `name` ('/'-separated), resolved beneath
//       the directory `root` and through no symbolic link; *last points at that component
//       within name (never "", "." or ".."). The result may be an O_PATH descriptor: the
//       caller opens, creates, renames or lists (an openat of ".") relative to it, with
//       O_NOFOLLOW for the last component, and closes it.
//       On failure: -1 with errno, nothing left open. EXDEV when the name is absolute or leads
//       out, ELOOP when it passes through a link, ENOENT or ENOTDIR when a directory on the way
//       is missing or is not one, EISDIR when the last component is "." or "..", EBADF when
//       root is not open.

#pragma once

namespace linux_pc {

int open_parent_beneath(int root, const char* name, const char** last);

}  // namespace linux_pc
