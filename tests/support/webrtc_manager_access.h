/*
 * Lets tests read and plant entries in WebRtcManager's peer and channel tables, replace its clock
 * and call its step for sending a local description. The table and clock accessors hold the
 * manager's lock for the length of the call. Lookups return a shared pointer, so the object stays
 * alive even if the manager drops its entry afterwards.
 */
#pragma once
// The tests' view of WebRtcManager's tables and inner steps (the class names
// this struct as a friend).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/webrtc_manager.h"

struct WebRtcManagerAccess {
  static std::shared_ptr<rtc::PeerConnection> peer(WebRtcManager& m, const std::string& id) {
    std::lock_guard<std::mutex> lk(m.lock);
    auto it = m.peers.find(id);
    return it == m.peers.end() ? nullptr : it->second;
  }
  static std::shared_ptr<rtc::DataChannel> channel(WebRtcManager& m, const std::string& id) {
    std::lock_guard<std::mutex> lk(m.lock);
    auto it = m.channels.find(id);
    return it == m.channels.end() ? nullptr : it->second;
  }
  static std::size_t peerCount(WebRtcManager& m) {
    std::lock_guard<std::mutex> lk(m.lock);
    return m.peers.size();
  }
  // Replaces an entry already under that id. The unconnected table is not touched, so a planted
  // peer does not count as unconnected by this call alone.
  static void putPeer(WebRtcManager& m, const std::string& id, std::shared_ptr<rtc::PeerConnection> pc) {
    std::lock_guard<std::mutex> lk(m.lock);
    m.peers[id] = std::move(pc);
  }
  // The manager's clock (steady ms).
  static void setClock(WebRtcManager& m, std::function<std::int64_t()> clock) {
    std::lock_guard<std::mutex> lk(m.lock);
    m.clock = std::move(clock);
  }
  // Whether the peer is registered and has not connected yet.
  static bool unconnected(WebRtcManager& m, const std::string& id) {
    std::lock_guard<std::mutex> lk(m.lock);
    return m.unconnected.count(id) != 0;
  }
  static void putChannel(WebRtcManager& m, const std::string& id, std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard<std::mutex> lk(m.lock);
    m.channels[id] = std::move(dc);
  }
  // Unlike the accessors above, this takes no lock before calling the manager. The description
  // type is fixed to "answer".
  static void sendLocalDescription(WebRtcManager& m, const std::string& id, const rtc::PeerConnection* pc,
                                   const std::string& nonce, const std::string& sdp) {
    m.sendLocalDescription(id, pc, nonce, "answer", sdp);
  }
};
