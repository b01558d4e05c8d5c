#pragma once
// The whole road with the real programs: a private network namespace holding
// the stand-in service, a private X server, the built tarnwick_node (its
// tarnwick_render beside it) signed in by its own enrolment, queues of the
// private CUPS server, and headless Chromium phones speaking to the node
// through the stand-in's signalling. Shared by the road's tests and its
// benchmarks.
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

#include "support/accessible_tree.h"
#include "support/netns.h"
#include "support/own_queues.h"
#include "support/stand_in.h"
#include "support/x_server.h"

namespace tw_test {

// One document a phone sends.
struct PhoneJob {
  std::string token;
  std::string secret = "0123456789abcdef0123456789abcdef";
  std::string fileName = "doc.pdf";
  std::string bytes;
  std::string settings;  // the print settings' JSON
  std::string mode;      // "", "badsha" or "cut"
};

class RoadRig {
 public:
  RoadRig() = default;
  ~RoadRig();
  RoadRig(const RoadRig&) = delete;
  RoadRig& operator=(const RoadRig&) = delete;

  // Enters the namespace and starts X, the stand-in and the capture and jam
  // queues. "" when all is up, else what is missing.
  std::string start();
  // Starts the node (first time: enrolled by its enrolment code) and waits
  // until its signalling socket is open and its printers are read.
  std::string startNode();
  // Ends the node as a crash would.
  void killNode();
  // Ends it the way the shop closes it (SIGTERM) and waits for it.
  void stopNode();
  int nodePid() const { return node_.pid(); }

  // A phone sends the job; the browser runs until the next phone or the end.
  std::string sendFromPhone(const PhoneJob& job);
  // What the node told phones about the token, in order (the service's
  // record of what it passed on).
  std::vector<QJsonObject> toPhones(const std::string& token);
  // Whether any message of that type and "status" (empty: any) reached the phone.
  bool told(const std::string& token, const std::string& type, const std::string& status = std::string());
  // What the node posted to the job events route, for the token: kinds in order.
  std::vector<std::string> eventKinds(const std::string& token);
  // The ids of every job event the service acknowledged, repeats included.
  std::vector<std::string> deliveredEventIds();
  // A phone that lost track of its upload asks the node about the token over
  // the signalling; the state the node answers, "" when no answer came.
  std::string askStatus(const std::string& token);
  // The titles of the top-level windows on the private screen.
  std::vector<std::string> windowTitles();

  // The running node's windows as its accessibility bus shows them; "" when
  // read, else why not.
  std::string widgets(Accessible* windows) const;

  // A PNG of the whole screen, kept under the build folder's artifacts.
  std::string screenshot(const std::string& name);

  StandIn& service() { return svc_; }
  const std::string& captureQueue() const { return capture_->name(); }
  const std::string& jamQueue() const { return jam_->name(); }
  // A queue whose printer holds each job until slow().clearFault().
  const OwnQueue& slow() const { return *slow_; }
  const OwnQueue& jam() const { return *jam_; }
  // The node's output so far (its log lines go to stdout too).
  std::string nodeOutput() const;
  const std::string& chromium() const { return chromium_; }

 private:
  // Opens the phone page for the job (the document set beforehand).
  std::string openPhone(const PhoneJob& job);

  XServer x_;
  AccessibilityBus a11y_;
  StandIn svc_;
  std::unique_ptr<OwnQueue> capture_, jam_, slow_;
  ChildProcess node_;
  std::unique_ptr<ChildProcess> browser_;
  std::string chromium_, dir_, outlet_ = "road-outlet";
  int phones_ = 0, starts_ = 0, queries_ = 0;
};

// Pages and size (points) of a PDF, read by pdfinfo; pages 0 when unreadable.
struct PdfFacts {
  int pages = 0;
  double width = 0, height = 0;
};
PdfFacts pdfFacts(const std::string& bytes);

}  // namespace tw_test
