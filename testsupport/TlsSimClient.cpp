/*
 * Instantiates the TLS client and returns it through its stream-independent base.
 */
#include "testsupport/SimClientImpl.h"

namespace testsupport {

std::unique_ptr<SimClient::Impl> makeTlsSimClientImpl(const std::string& caFile) {
  return std::make_unique<BasicSimClientImpl<true>>(caFile);
}

}  // namespace testsupport
