# WebRTC data channels through GStreamer's webrtcbin and libnice.
pkg_check_modules(TW_GST_RTC REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 nice)
target_compile_definitions(tarnwick_core PUBLIC GST_USE_UNSTABLE_API)
target_link_libraries(tarnwick_core PUBLIC PkgConfig::TW_GST_RTC)
