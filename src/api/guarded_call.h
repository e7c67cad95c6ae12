// guarded_call.h: how every function of the C API calls its object (a link or a peer): between
// Enter and Leave, so that an object freed from inside one of its callbacks goes when the
// outermost call ends.
#pragma once

#include <cstdlib>

#include "t7/t7.h"

namespace t7::api {

// Delete: an object lives in memory of the C library's, so that nothing of the C++ runtime is
// needed.
template <typename Object>
void Delete(Object* object) {
  object->~Object();
  std::free(object);
}

// Call: the body between Enter and Leave; INVALID for a null object.
template <typename Object, typename Body>
int Call(Object* object, Body body) {
  if (object == nullptr) return T7_ERR_INVALID;
  object->Enter();
  const int result = body(*object);
  if (object->Leave()) Delete(object);
  return result;
}

}  // namespace t7::api
