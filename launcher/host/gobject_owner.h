// Owners for the references that GLib, GDK and WebKit hand out, so each is released by the
// type that holds it instead of by a call written beside every return.
//
// Threads: as the object owned; GObject references may be dropped from any thread.
#pragma once

#include <gdk/gdk.h>
#include <glib-object.h>

#include <memory>

namespace kavro::host {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// One reference to a GObject (a JSCValue, a GInputStream, a WebKitWebContext, ...).
template <typename T>
using GObjectOwner = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own to an object that someone else holds.
template <typename T>
GObjectOwner<T> add_ref(T* object) {
  return GObjectOwner<T>(static_cast<T*>(g_object_ref(object)));
}

struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
// A text that GLib allocated.
using GText = std::unique_ptr<char, GFreeText>;

struct GdkEventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using GdkEventOwner = std::unique_ptr<GdkEvent, GdkEventFree>;

}  // namespace kavro::host
