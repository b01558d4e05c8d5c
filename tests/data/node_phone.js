// The phone's side of the node's own signalling, shared by the test pages
// (the relay puts it in place of its mark): it offers as "peer1" with an id
// nonce, trickles its candidates, opens "tarnwick-data" and hangs up on
// "hangup". The node's messages come in the node's own form: the answer as
// {"type":"answer","sdp":{"type","sdp"}}, candidates as
// {"type":"candidate","candidate":{"candidate","sdpMid"}}; any other message
// goes to the page's onDown.
let chain = Promise.resolve();
const up = (o) => { chain = chain.then(() => fetch('/up', { method: 'POST', body: JSON.stringify(o) })).catch(() => {}); };
const log = (t) => up({ type: 'log', text: t });
window.onerror = (m) => log('error ' + m);
window.onunhandledrejection = (e) => log('rejected ' + e.reason);

const pc = new RTCPeerConnection({ iceServers: [] });
const dc = pc.createDataChannel('tarnwick-data', { ordered: true });
dc.binaryType = 'arraybuffer';
pc.onicecandidate = (e) => {
  if (e.candidate && e.candidate.candidate)
    up({ type: 'candidate', from: 'peer1', candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid } });
};
let onDown = () => {};

const poll = async () => {
  for (;;) {
    let msgs = [];
    try { msgs = await (await fetch('/down')).json(); } catch (e) { await new Promise(r => setTimeout(r, 100)); continue; }
    for (const m of msgs) {
      if (m.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp.sdp });
      else if (m.type === 'candidate') {
        try { await pc.addIceCandidate({ candidate: m.candidate.candidate, sdpMid: m.candidate.sdpMid }); } catch (err) { log('addIceCandidate ' + err); }
      } else if (m.type === 'hangup') { dc.close(); setTimeout(() => pc.close(), 500); }
      else onDown(m);
    }
  }
};
const startPhone = (nonce) => (async () => {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  up({ type: 'offer', from: 'peer1', sdp: { type: 'offer', sdp: pc.localDescription.sdp }, idNonce: nonce });
  poll();
})();
