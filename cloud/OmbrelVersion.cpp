// Placeholder translation unit until the cloud view lands.
namespace ombrel {
const char* ombrelBuildVersion() { return OMBREL_VERSION; }
}  // namespace ombrel
