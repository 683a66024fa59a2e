// The skin: the ZIP of window descriptions and images that the boot hands to the kit (resource
// 102 "ZIPRES"), read from memory. Process-wide; set once at boot before any window is created,
// read from window threads afterwards.
//
// The skin dialect (one XML file per window class, images under img/):
//   <Window size="W,H" caption="px" roundcorner="r" shadow="px" shadowcolor="#AARRGGBB">
//     <Font id="0" face="微软雅黑" size="16" bold="false"/>   (pixel sizes; any number of fonts)
//     <ONE root control element/>
//   </Window>
// Control elements: Control, Container, VerticalLayout, HorizontalLayout, Label, Button, Option,
// Progress, Edit. Kinds inherit: Option is a Button is a Label is a Control; Progress and Edit are
// Labels; the two layouts are Containers.
// Attributes (all optional):
//   name, width, height           fixed size in px; absent or 0 = take a share of what is left
//   padding="l,t,r,b"             outer margin inside the parent's layout
//   inset="l,t,r,b"               inner margin of a container (also the text inset of an Edit)
//   childpadding="px"             gap between the children of a layout
//   float="true" pos="x,y,w,h"    placed at pos relative to the parent; takes no layout space
//   visible, enabled, selected    "true" / "false"
//   text, font="id", textcolor, disabledtextcolor, align="left|center|right",
//   valign="top|center|bottom", wordwrap="true", textpadding="l,t,r,b"
//   bkimage, bkcolor, normalimage, hotimage, pushedimage, disabledimage, selectedimage
//   min, max, value, forecolor, foreimage   (Progress: range and fill)
// Layout: a VerticalLayout stacks its visible children top to bottom (HorizontalLayout left to
// right); a child without a fixed size in the stacking direction shares the space left equally;
// across the stacking direction a child fills the parent unless it has a fixed size, then it sits
// at the start. A Container places every visible child over its whole inner area. Hidden controls
// take no space. Colours are "#AARRGGBB". Images: "img/x.png" names a file in the ZIP; an absolute
// path names a host file (downloaded pictures). An image is scaled to the control's width keeping
// its aspect ratio, anchored at the top, and clipped to the control.
// Only PNG and JPEG are decoded, at most 4096x4096 pixels and 8 MiB; anything else is refused
// before decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The largest skin entry (XML file or image) or host picture the kit reads.
inline constexpr uint64_t kMaxSkinEntryBytes = 8u << 20;

class Skin {
 public:
  // Copies `zip`; false (with one log line) when it is not a readable ZIP. An empty span clears.
  static bool SetResourceZip(std::span<const uint8_t> zip);
  static bool Loaded();
  // "img/x.png" from the ZIP, or an absolute host path; nullopt when absent or unreadable.
  static std::optional<std::vector<uint8_t>> Read(std::string_view ref);
};

}  // namespace ui
