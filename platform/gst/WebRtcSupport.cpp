#include "platform/gst/WebRtcSupport.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/gst/GstRuntime.h"

namespace platform::gst {
namespace {

GstWebRTCSDPType sdpType(SdpKind kind) {
  return kind == SdpKind::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

struct DescriptionStep {
  GstElement* webrtc;  // a reference held for the step
  SdpKind kind;
  std::function<void(std::optional<std::string>)> done;
};

void onLocalSet(GstPromise* promise, gpointer data) {
  std::unique_ptr<DescriptionStep> step(static_cast<DescriptionStep*>(data));
  GstPromiseResult result = gst_promise_wait(promise);
  gst_promise_unref(promise);
  (void)result;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(step->webrtc, "local-description", &desc, nullptr);
  std::optional<std::string> sdp;
  if (desc) {
    sdp = sdpText(desc);
    gst_webrtc_session_description_free(desc);
  }
  gst_object_unref(step->webrtc);
  step->done(std::move(sdp));
}

void onCreated(GstPromise* promise, gpointer data) {
  std::unique_ptr<DescriptionStep> step(static_cast<DescriptionStep*>(data));
  GstPromiseResult result = gst_promise_wait(promise);
  GstWebRTCSessionDescription* desc = nullptr;
  if (result == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) {
      gst_structure_get(reply, step->kind == SdpKind::Offer ? "offer" : "answer",
                        GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
  }
  gst_promise_unref(promise);
  if (!desc) {
    gst_object_unref(step->webrtc);
    step->done(std::nullopt);
    return;
  }
  GstElement* webrtc = step->webrtc;
  GstPromise* setPromise = gst_promise_new_with_change_func(onLocalSet, step.release(), nullptr);
  g_signal_emit_by_name(webrtc, "set-local-description", desc, setPromise);
  gst_webrtc_session_description_free(desc);
}

struct RemoteStep {
  std::function<void(bool)> done;
};

void onRemoteSet(GstPromise* promise, gpointer data) {
  std::unique_ptr<RemoteStep> step(static_cast<RemoteStep*>(data));
  GstPromiseResult result = gst_promise_wait(promise);
  bool ok = result == GST_PROMISE_RESULT_REPLIED;
  if (ok) {
    // webrtcbin replies with an "error" field when the description was refused.
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) ok = false;
  }
  gst_promise_unref(promise);
  if (step->done) step->done(ok);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

GstElement* makeWebRtcBin(const char* name, const IceSettings& ice) {
  if (!ensureInitialized()) return nullptr;
  GstElement* webrtc = makeElement("webrtcbin", name);
  if (!webrtc) return nullptr;
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!ice.stunServer.empty()) g_object_set(webrtc, "stun-server", ice.stunServer.c_str(), nullptr);
  for (const auto& turn : ice.turnServers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
  }
  if (!ice.localAddresses.empty() && !restrictLocalAddresses(webrtc, ice.localAddresses)) {
    std::fprintf(stderr, "webrtcbin %s: the local address list could not be applied\n",
                 name ? name : "");
  }
  return webrtc;
}

bool restrictLocalAddresses(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return false;
  bool ok = false;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      ok = true;
      for (const auto& text : addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (!nice_address_set_from_string(&addr, text.c_str()) ||
            !nice_agent_add_local_address(agent, &addr)) {
          ok = false;
        }
      }
      g_object_unref(agent);
    }
    // TCP candidates double the checks and are never needed on loopback.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
  }
  g_object_unref(ice);
  return ok;
}

void createLocalDescription(GstElement* webrtc, SdpKind kind,
                            std::function<void(std::optional<std::string>)> done) {
  auto* step = new DescriptionStep{GST_ELEMENT(gst_object_ref(webrtc)), kind, std::move(done)};
  GstPromise* promise = gst_promise_new_with_change_func(onCreated, step, nullptr);
  g_signal_emit_by_name(webrtc, kind == SdpKind::Offer ? "create-offer" : "create-answer", nullptr,
                        promise);
}

bool setRemoteDescription(GstElement* webrtc, SdpKind kind, const std::string& sdp,
                          std::function<void(bool)> done) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) return false;
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return false;
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(sdpType(kind), msg);
  GstPromise* promise =
      gst_promise_new_with_change_func(onRemoteSet, new RemoteStep{std::move(done)}, nullptr);
  g_signal_emit_by_name(webrtc, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
  return true;
}

void addRemoteCandidate(GstElement* webrtc, unsigned mlineIndex, const std::string& candidate) {
  std::string c = candidate;
  if (c.rfind("a=", 0) == 0) c = c.substr(2);
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mlineIndex, c.c_str());
}

std::optional<std::string> candidateAt(const std::string& candidate, const std::string& address) {
  std::string prefix;
  std::string body = candidate;
  if (body.rfind("a=", 0) == 0) {
    prefix = "a=";
    body = body.substr(2);
  }
  if (body.rfind("candidate:", 0) != 0 || address.empty()) return std::nullopt;
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  std::vector<std::string> fields;
  std::istringstream in(body.substr(10));
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 8 || fields[6] != "typ" || fields[7] == "relay" || fields[4] == address) {
    return std::nullopt;
  }
  unsigned long priority = 0;
  try {
    priority = std::stoul(fields[3]);
  } catch (...) {
    return std::nullopt;
  }
  fields[0] = fields[0].substr(0, 31) + "m";
  fields[3] = std::to_string(priority > 1 ? priority - 1 : 1);
  fields[4] = address;
  std::string out = prefix + "candidate:";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? " " : "") + fields[i];
  return out;
}

std::string withCandidatesAt(const std::string& sdp, const std::string& address) {
  std::string out;
  out.reserve(sdp.size() + 256);
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    const size_t next = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(at, next - at);
    out += line;
    std::string eol;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      eol.insert(eol.begin(), line.back());
      line.pop_back();
    }
    if (auto copy = candidateAt(line, address)) out += eol.empty() ? "\r\n" + *copy : *copy + eol;
    at = next;
  }
  return out;
}

std::vector<SdpMediaLine> sdpMediaLines(const std::string& sdp) {
  std::vector<SdpMediaLine> lines;
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) return lines;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    SdpMediaLine line;
    line.index = i;
    line.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    line.rejected = gst_sdp_media_get_port(m) == 0;
    line.direction = "sendrecv";
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      std::string key = attr->key ? attr->key : "";
      std::string value = attr->value ? attr->value : "";
      if (key == "mid") {
        line.mid = value;
      } else if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
        line.direction = key;
      } else if (key == "rtpmap") {
        auto space = value.find(' ');
        auto slash = value.find('/', space);
        if (space != std::string::npos) {
          line.codecs.push_back(upper(value.substr(space + 1, slash - space - 1)));
        }
      }
    }
    lines.push_back(std::move(line));
  }
  gst_sdp_message_free(msg);
  return lines;
}

std::string sdpText(const GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

RtpPadMedia rtpPadMedia(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  RtpPadMedia out;
  if (!caps) return out;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* media = gst_structure_get_string(s, "media")) out.media = media;
    if (const char* codec = gst_structure_get_string(s, "encoding-name")) out.codec = codec;
  }
  gst_caps_unref(caps);
  return out;
}

}  // namespace platform::gst
