// DHKIT_EXPORT marks what the kit's shared libraries export: the classes and functions of the
// installed headers. The libraries are built with hidden visibility, so everything else (the
// backends, internal helpers, and the Boost, Asio and OpenSSL code compiled into them) stays
// inside the library that uses it. The attribute is harmless on the host's side.
#pragma once

#define DHKIT_EXPORT __attribute__((visibility("default")))
