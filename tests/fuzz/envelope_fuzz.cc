// A byte stream of length-prefixed envelope frames, read as the desktop
// program reads a companion's connection: frames are decoded until the
// stream ends or breaks, and each envelope is turned into a request and
// encoded again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "ipc/envelope.h"
#include "ipc/transport.h"
#include "platform/socket.h"

namespace ipc = corvida::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Stays below the socket's send buffer, so the whole input is written
  // before anything is read.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto reader = std::make_shared<corvida::platform::LocalConn>(fds[0]);
  {
    corvida::platform::LocalConn writer(fds[1]);
    if (!writer.WriteAll(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  }  // closing the writer ends the stream

  ipc::Transport transport(reader);
  const auto ctx = corvida::Context::Background();
  while (true) {
    auto env = transport.ReadEnvelope(ctx);
    if (!env) break;
    ipc::Request req = ipc::NewRequest(*env);
    (void)ipc::Response{"", req.Payload}.ToEnvelope(&req);
    auto again = ipc::Envelope::Decode(env->Encode());
    if (!again || again->Event != env->Event || again->Reply != env->Reply || again->RequestID != env->RequestID ||
        again->Code != env->Code) {
      std::abort();
    }
  }
  return 0;
}
