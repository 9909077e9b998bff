// Counts of the drawing objects that exist, per kind, so that tests can prove that code above
// creates and deletes exactly what it should. Stock objects (the defaults every new device context
// holds) are not counted.
#pragma once

namespace platform {

enum class ObjectKind { Pen, Brush, Font, Region, Surface, DeviceContext };

struct ObjectCounts {
    long live = 0;     // objects of the kind that exist now
    long created = 0;  // objects of the kind created since the process started
};

ObjectCounts GetObjectCounts(ObjectKind kind);

namespace detail {
void CountCreated(ObjectKind kind);
void CountDeleted(ObjectKind kind);
}  // namespace detail

}  // namespace platform
