// The HTTP client on libcurl: one multi handle driven by one thread of the client's own, so
// requests run concurrently and every completion is called on that thread.
//
// Any thread may send. The destructor stops the thread (dropping what is still in flight)
// and must not run on it.
#pragma once

#include <memory>

#include "platform/Http.h"

namespace platform::net {

class CurlHttpClient {
 public:
  static std::shared_ptr<HttpClient> create();
  // Initialises libcurl and its TLS library for the process (idempotent). Their exit handlers
  // are registered then, so an object made after this call is destroyed before they run.
  static void globalInit();
};

}  // namespace platform::net
