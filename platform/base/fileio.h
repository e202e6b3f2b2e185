// Descriptor-level file access for the core's file streams and file-backed
// image buffers: the only place where they meet the operating system. Each
// call is one system call (or a short fixed sequence) and leaves the system's
// error code in errno, so callers keep their own retry rules and messages.
#pragma once
#include <cstdint>
#include <string>

// What a path or descriptor is.
struct TFileStatus {
  bool IsDirectory = false;
  bool IsRegular = false;
  bool IsSymlink = false;  // only from FilePathStatus with followLinks false
  int64_t Size = 0;
  uint32_t Permissions = 0;  // the permission bits (07777)
};

enum TFileAccess { faRead, faWrite, faReadWrite };

// Opens an existing file (close-on-exec). -1 on failure.
int FileOpenDescriptor(const std::string& path, TFileAccess access);
// Creates a file or truncates an existing one, read-write, mode 0666 less the
// process's mask. -1 on failure.
int FileCreateDescriptor(const std::string& path);
// Creates a new private (0600) file that must not exist yet; a symbolic link in
// its place is refused. -1 on failure (errno EEXIST when the name is taken).
int FileCreateExclusiveDescriptor(const std::string& path);
// A private read-write file in dir that has no name at all (it vanishes when
// closed and can never be linked). -1 on failure; FileNamelessUnsupported(errno)
// tells that the file system cannot make such files.
int FileOpenNamelessDescriptor(const std::string& dir);
bool FileNamelessUnsupported(int err);
void FileCloseDescriptor(int fd);
// Closes a file that has no name left (a store's), off the window's thread:
// the last close frees the file's blocks, and on a busy disk the file system
// may wait for it there (tens of milliseconds for a few hundred megabytes).
// From any other thread, or in a child forked from the window's process, it
// closes at once.
void FileCloseNamelessLater(int fd);

// Opens a file a user named, to read it, without ever waiting on what the
// name stands for: a named pipe, a socket, a device or a folder is refused at
// once, with why in the user's words in `why` ("it is a named pipe, not a
// file"), as is a name that cannot be opened ("the file does not exist").
// The descriptor (close-on-exec, blocking reads from then on) and the file's
// status as it was opened, or -1.
int FileOpenUserFile(const std::string& path, TFileStatus& status, std::string& why);
// A path that opens the file an open descriptor of this process reads (the
// descriptor's file itself, whatever became of the name it was opened by).
std::string FileDescriptorPath(int fd);

// One read or write of at most count bytes at position, or at the descriptor's
// own position when position is negative (pipes and terminals). The count moved,
// 0 at the end, -1 with errno on failure.
int64_t FileReadOnce(int fd, void* buffer, int64_t count, int64_t position);
int64_t FileWriteOnce(int fd, const void* buffer, int64_t count, int64_t position);
// Classifications of errno values the loops above retry on.
bool FileErrorInterrupted(int err);
bool FileErrorNotSeekable(int err);

bool FileDescriptorStatus(int fd, TFileStatus& status);
bool FilePathStatus(const std::string& path, TFileStatus& status, bool followLinks = true);
// The descriptor's end offset (for files whose size the status does not give), -1 on failure.
int64_t FileSeekToEnd(int fd);
bool FileTruncateDescriptor(int fd, int64_t size);
// Reserves the disk blocks of [offset, offset + length): 0, or the error code.
int FileAllocateDescriptor(int fd, int64_t offset, int64_t length);
// The bytes an unprivileged writer may still put on the descriptor's file system, -1 when unknown.
int64_t FileFreeBytes(int fd);
// The largest file this process may make (its file-size limit), INT64_MAX without one.
int64_t FileSizeLimit();
bool FileSetPermissions(int fd, uint32_t permissions);
bool FileSyncDescriptor(int fd);
// Makes the folder's entries durable (after a rename into it); failures are ignored.
void FileSyncFolder(const std::string& dir);
bool FileRenamePath(const std::string& from, const std::string& to);
bool FileRemovePath(const std::string& path);
// The path with every symbolic link resolved; empty on failure.
std::string FileRealPath(const std::string& path);
// The process's file-creation mask, read without changing it.
uint32_t FileCreationMask();
// An unpredictable 32-bit number from the system's entropy source.
uint32_t SystemRandom32();
