#pragma once
// Local stream sockets between the desktop program and its companions (the
// command-line client and the browser's messaging host). Only processes of
// the same user may talk: the socket lives in the private runtime folder, is
// created 0600 and every peer's uid is checked on both sides.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::platform {

/// The error Read returns at a clean end of stream (the peer closed).
const Error& ErrEndOfStream();
/// The error ReadFull returns when the stream ends inside the requested bytes.
const Error& ErrUnexpectedEndOfStream();
/// The error Accept returns once the listener has been closed.
const Error& ErrListenerClosed();

/// One connected stream socket. Read and Write may run on different threads;
/// Shutdown may be called from any thread and wakes a blocked Read.
class LocalConn {
 public:
  explicit LocalConn(int fd) : fd_(fd) {}
  ~LocalConn();
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  /// Fills `buf` completely. A clean end of stream before the first byte is
  /// ErrEndOfStream(); an end after some bytes is ErrUnexpectedEndOfStream().
  Status ReadFull(std::span<char> buf);
  /// Reads what has arrived, at most `buf.size()` bytes, waiting for at least
  /// one; ErrEndOfStream() at a clean end of stream.
  Result<size_t> ReadSome(std::span<char> buf);
  /// Writes all of `data` (never raises SIGPIPE).
  Status WriteAll(std::string_view data);
  /// Ends both directions; blocked and later reads see the end of stream.
  /// Idempotent. The descriptor itself is released by the destructor.
  Status Shutdown();

 private:
  int fd_;
  std::once_flag shutdown_once_;
};

/// Connects to the socket at `path` and checks that the listener runs under
/// this user. Fails when nothing listens there.
Result<std::shared_ptr<LocalConn>> DialLocal(const std::filesystem::path& path);

/// A listening socket at a path. Accept blocks; Close (from any thread) wakes it.
class LocalListener {
 public:
  /// Listens at `path` (mode 0600). An existing socket file is replaced only
  /// when connecting to it fails (a stale file of a program that died); a live
  /// listener there, or any file that is not a socket, is an error.
  static Result<std::unique_ptr<LocalListener>> Listen(const std::filesystem::path& path);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  /// The next connection from a process of this user. Connections from other
  /// users are closed and skipped. ErrListenerClosed() after Close.
  Result<std::shared_ptr<LocalConn>> Accept();
  /// Stops accepting and removes the socket file. Idempotent, thread-safe.
  void Close();
  const std::filesystem::path& Address() const { return path_; }

 private:
  LocalListener(int fd, int wake_read, int wake_write, std::filesystem::path path)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}
  int fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path path_;
  std::once_flag close_once_;
};

}  // namespace corvida::platform
