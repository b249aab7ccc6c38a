#pragma once
// The last step of decoding an H.264 picture, YUV to RGB, is most of a frame's decode (74 % of
// the 140 M instructions of a 1080p AVC444v2 frame), and FreeRDP runs it on the one thread that
// decodes (the graphics channel's). Each output pixel depends only on its own source pixels (a
// 2x2 block's in 4:2:0), so the rows of a large picture are shared out to a few threads: the
// same pixels, sooner. 1080p AVC444v2 frames of the library's own encoder: 11.9 ms to decode on
// one thread, 7.0 ms with four bands, for 0.6 ms more CPU time (13.5 ms against 12.9).
//
// Installed into the library's table of pixel routines (primitives_get), over the two YUV-to-RGB
// entries only; the table's own routines do every band's work. Not split: the 4:2:0 -> 4:4:4
// combination (its chroma filter's rows depend on where its rectangle starts), small pictures
// (a hand-over costs more than it saves), and a conversion that comes while another session's
// uses the helper threads (it runs whole on its caller's thread instead: no waiting on another
// session).
#include <freerdp/primitives.h>

#include <cstdint>

namespace qm::rdp {

// Puts the banded conversions into `table` in place of the routines the first such table held
// (an entry that holds anything else, or the banded one already, is left as it is). No effect on
// a one-core machine.
void SpreadColourConversion(primitives_t* table);

// How many bands a conversion of width x height is cut into (1: not split).
[[nodiscard]] int ColourBandsFor(uint32_t width, uint32_t height);

}  // namespace qm::rdp
