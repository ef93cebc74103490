// Safe paths: the self-upgrade executes files from the bin directory and trusts the key chain in
// the state directory, so it accepts a directory, file or executable only when nobody but root
// and the process's own effective user can have created, replaced or redirected anything on the
// way to it from "/".
//
// Refusals are errors beginning "upgrade: " that name the path; failed system calls come back as
// fsutil::PathError values (fsutil::IsNotExist tells a missing path from an unsafe one). All of
// it is stateless and may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace velmar::upgrade {

// The mode as type letters ("dalTLDpSugct?" for the bits set, "-" for none) and rwx three times.
std::string ModeString(mode_t mode);

// One node, looked at without following a final link: no symbolic link, a directory (want_dir)
// or regular file, owned by root or the effective user, and writable by neither group nor others
// unless sticky_ancestor allows a root-owned sticky directory.
Error CheckNode(const std::string& path, bool want_dir, bool sticky_ancestor);

// The Android data root: a directory owned by root, the system user (1000) or the effective
// user, not writable by others (group write allowed).
Error CheckAndroidData(const std::string& path);

// dir with its links resolved, made absolute, once every node from "/" down to it passed; an
// ancestor equal to a non-empty android_root is judged by CheckAndroidData.
Result<std::string> SafeDir(const std::string& dir, std::string_view android_root);

// state.json in dir is acceptable or absent.
Error SafeStateFile(const std::string& dir);

// The path the launcher may execute for the recorded executable path: an installed name in the
// same directory as dir, passing CheckNode as a file.
Result<std::string> SafeExec(const std::string& dir, const std::string& path);

// The contents of an acceptable regular file of at most limit bytes, opened without following a
// link and without blocking (a pipe swapped in cannot stall the reader).
Result<std::string> ReadOwnFile(const std::string& path, std::int64_t limit);

// The same file: same device and inode when both can be looked up, else the same resolved text;
// two empty paths are the same, one empty one is not.
bool SamePath(const std::string& a, const std::string& b);

// path with every link resolved; else its cleaned directory resolved and joined with its last
// element; else the cleaned path.
std::string ResolvePath(const std::string& path);

// path lexically cleaned: repeated slashes, "." and resolvable ".." removed.
std::string CleanPath(std::string_view path);

// mkdir -p with mode for the directories it makes.
Error MakeDirs(const std::string& dir, mode_t mode);

}  // namespace velmar::upgrade
