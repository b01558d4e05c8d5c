#pragma once
// The sponsored-page client the window owns. This build has none to start:
// the window keeps a null pointer until sponsored pages are built.
class AdClient {
 public:
  virtual ~AdClient() = default;
};
