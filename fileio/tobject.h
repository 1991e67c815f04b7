// The common root of the system's classes: nothing but a virtual
// destructor, so that an object is always released through its own.
#pragma once

namespace vantor {

class TObject {
 public:
  virtual ~TObject() = default;
};

}  // namespace vantor
