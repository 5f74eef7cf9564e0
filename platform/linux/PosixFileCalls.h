// Helpers for the POSIX file backends: the one EINTR retry loop. close() never goes through it
// (a close interrupted by a signal has still released the descriptor).
#pragma once

#include <cerrno>

namespace qvlinux {

// Repeats a system call for as long as a signal interrupts it (-1 with EINTR).
template <class F>
auto RetryEintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace qvlinux
