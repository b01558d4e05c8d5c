#pragma once
// A PDF whose pages hold nothing but images, written front to back into a
// byte sink as it is drawn (the sink never seeks: object lengths are known
// before each object is written, the cross-reference table comes last).
//
// Bands are copied one to one at device pixels; each is packed as it is
// added, deflated on an encoder thread while the caller goes on with the next
// band (run-length coded first when that leaves at most half of it, as with
// text, which then deflates to fewer bytes as fast; as each row's difference
// from the row above, PNG's Up predictor, when a sample of it shows that this
// deflates markedly smaller, as with a photograph's pixels; or stored as it
// is when deflate would hardly shrink it either way, as with noise), and
// written in the order drawn, mostly by the encoder that finished the band at
// the head of the file, so that the caller seldom waits for the sink. The
// sink is called by one thread at a time, not always the caller's. Grey
// bands stay 8-bit DeviceGray; a colour band whose every pixel is grey is
// written as DeviceGray too, which prints the same pixels from a third of the
// bytes.
// The bands waiting for an encoder hold a bounded number of bytes (about a
// grey page at 300 dpi), in buffers reused for the whole document. One thread
// at a time calls it.
#include <QImage>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class PageImagePdf {
 public:
  // Takes the next bytes of the file; false when they could not be written
  // (nothing more is then handed to it).
  using Sink = std::function<bool(const char* data, std::size_t size)>;

  // Pages of width x height points, drawn at dpi device pixels per inch.
  // encoders: threads that deflate bands (0: one fewer than the CPUs this
  // process may run on, at most 4, at least 1).
  PageImagePdf(Sink sink, double widthPt, double heightPt, int dpi, const std::string& title, int encoders = 0);
  ~PageImagePdf();  // stops the encoders; writes nothing more
  PageImagePdf(const PageImagePdf&) = delete;
  PageImagePdf& operator=(const PageImagePdf&) = delete;

  bool startPage();
  // Rows of width pixels with their top-left corner at (x, y) device pixels
  // from the paper's top-left corner: BGRx (4 bytes a pixel, the fourth
  // ignored) or grey8 (1 byte). Read during the call only.
  bool addBand(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8);
  // Grey8 rows of width pixels at (x, y) already run-length coded (PDF's
  // RunLengthDecode form, standing for exactly width x rows bytes, which the
  // caller has checked): deflated and written as they are. Read during the
  // call only.
  bool addRunLengthBand(int x, int y, const unsigned char* coded, std::size_t codedBytes, int width, int rows);
  // The image (Format_Grayscale8, or any other format drawn as RGB) scaled
  // into the rectangle of device pixels, smoothed by the reader.
  bool addImage(const QImage& image, int x, int y, int width, int height);
  bool endPage();
  // Writes the page tree and the cross-reference table; true when every byte
  // of the file reached the sink.
  bool finish();

  // A write to the sink or an encoding failed; nothing more is written.
  bool failed() const { return failed_; }
  int pages() const;
  int encoders() const;

 private:
  struct State;
  bool write(const char* data, std::size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  bool flush();
  int newObject();
  bool beginObject(int object);
  // Writes every encoded band at the head of the queue; with wait, also
  // waits for them until at most keep are left. Without wait it leaves the
  // writing to an encoder that is writing already.
  bool drain(bool wait, std::size_t keep);
  // The same, by the thread that holds the right to write.
  bool drainHeld(bool wait, std::size_t keep);
  // An encoder's turn: writes what is ready unless another thread is.
  void writeReady();
  void placeImage(int object, double x, double y, double width, double height);
  // A band with room for bytes of packed pixels: a spare one, or a new one
  // while the bands' buffers stay within their share, else the oldest once it
  // is encoded and written.
  struct Band* takeBand(std::size_t bytes);
  // Places the band b, holding bytes to encode, and queues it for an encoder.
  bool queueBand(struct Band* b, int x, int y, int width, int rows, bool asGrey, std::size_t bytes);

  Sink sink_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<State> s_;
};

}  // namespace platform
