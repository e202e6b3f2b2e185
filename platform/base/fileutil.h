// File-system helpers: absolute paths, private temporary files.
#pragma once
#include <cstdint>
#include <string>

// The absolute form of a UTF-8 path (no symlink resolution; the path need not exist).
std::string AbsolutePath(const std::string& path);

// The system's temporary folder ($TMPDIR, else /tmp), without a trailing '/'.
std::string TempDirectory();

// Creates a new private (0600) file with an unpredictable name in dir (the
// temporary folder when empty); the name starts with prefix. Returns the open
// descriptor and stores the path, or -1 on failure.
int CreatePrivateTempFile(const std::string& dir, const std::string& prefix, std::string* pathOut);

// A private temporary file that is already unlinked: it disappears when closed,
// like a delete-on-close file. Returns -1 on failure.
int CreateAnonymousTempFile(const std::string& dir = std::string());
