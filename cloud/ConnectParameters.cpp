/*
 * Ties each connection parameter's field name to its member, in one table that callers receive by
 * reference. A new parameter needs both a member and an entry here to be part of the table.
 */
#include "cloud/ConnectParameters.h"

namespace ombrel {

const tavelin::DHFields& ConnectParameters::declaredFields() {
  using P = ConnectParameters;
  // A function-local static is built on the first call, and the language makes that initialization
  // thread-safe. The returned reference stays valid until static objects are destroyed at exit.
  static const tavelin::DHFields fields = tavelin::DHFieldTable<P>()
                                              .field("resolutionWidth", &P::resolutionWidth)
                                              .field("resolutionHeight", &P::resolutionHeight)
                                              .field("pullAudioFromRtc", &P::pullAudioFromRtc)
                                              .field("pickAudioMode", &P::pickAudioMode)
                                              .field("ttsSpeed", &P::ttsSpeed)
                                              .field("x264BitRate", &P::x264BitRate)
                                              .field("usingVideo", &P::usingVideo)
                                              .field("extraInfo", &P::extraInfo)
                                              .field("roomName", &P::roomName)
                                              .field("enqueue", &P::enqueue)
                                              .field("background", &P::background)
                                              .field("characterParams", &P::characterParams);
  return fields;
}

}  // namespace ombrel
