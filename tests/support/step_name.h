#pragma once
// The name of a session's step, for the messages of tests and fuzz targets.

#include "platform/http/protocol/session.h"

namespace platform::http::testing {

inline const char* step_name(step s) {
  switch (s) {
    case step::receive:
      return "receive";
    case step::hold:
      return "hold";
    case step::send:
      return "send";
    case step::resume:
      return "resume";
    case step::linger:
      return "linger";
    case step::close:
      return "close";
    case step::wait:
      return "wait";
  }
  return "?";
}

}  // namespace platform::http::testing
