/*
 * Positions a control tree from the top down. Run fits the root into the client rectangle, then
 * hands each control to PlaceChildren, which sets every visible child's pos_ from the parent's
 * already-final pos_; a parent must therefore be placed before its children. Vertical and
 * horizontal layouts split their stacking axis among their flowing children. Other parents give
 * each child the inner rectangle less its padding. Floating children skip both and sit at
 * float_pos_ from the parent's corner.
 */
#include "platform/desktop/ui/layout.h"

#include <algorithm>
#include <vector>

namespace ui {

void Layout::Run(Control& root, Rect client) {
  root.pos_ = Deflate(client, root.padding_);
  // Fixed sizes only cap the root; they never make it larger than the client area.
  if (root.fixed_w_ > 0) root.pos_.w = std::min(root.pos_.w, root.fixed_w_);
  if (root.fixed_h_ > 0) root.pos_.h = std::min(root.pos_.h, root.fixed_h_);
  // Breadth over the tree with an explicit list: each parent places its children, which are
  // then placed in turn.
  std::vector<Control*> todo{&root};
  while (!todo.empty()) {
    Control* c = todo.back();
    todo.pop_back();
    PlaceChildren(*c);
    for (auto& child : c->children_) {
      if (child->visible_) todo.push_back(child.get());
    }
  }
}

void Layout::PlaceChildren(Control& parent) {
  const Rect inner = Deflate(parent.pos_, parent.inset_);
  const bool vertical = parent.kind_ == Kind::VerticalLayout;
  const bool horizontal = parent.kind_ == Kind::HorizontalLayout;
  std::vector<Control*> flow;
  for (auto& child : parent.children_) {
    Control& c = *child;
    if (!c.visible_) continue;
    if (c.float_) {
      const Rect p = c.float_pos_;
      // The offset is taken from the parent's pos_, not its inset area. A zero w or h falls back
      // to the fixed size, which may itself be 0.
      c.pos_ = Rect{parent.pos_.x + p.x, parent.pos_.y + p.y, p.w > 0 ? p.w : c.fixed_w_,
                    p.h > 0 ? p.h : c.fixed_h_};
      continue;
    }
    if (vertical || horizontal) {
      flow.push_back(&c);
    } else {
      Rect r = Deflate(inner, c.padding_);
      // A fixed size replaces the width or height but keeps the top-left corner, so such children
      // stack on one another at the same origin.
      if (c.fixed_w_ > 0) r.w = c.fixed_w_;
      if (c.fixed_h_ > 0) r.h = c.fixed_h_;
      c.pos_ = r;
    }
  }
  if (flow.empty()) return;
  // Stacking axis: fixed children keep their size, the others share the rest equally.
  const int total = vertical ? inner.h : inner.w;
  // flow is non-empty here, so size()-1 cannot wrap. Example: total 100, child_padding 4, three
  // children, one fixed at 20. used is 8+20=28, left is 72, and the two sharers get 36 each.
  long used = static_cast<long>(parent.child_padding_) * static_cast<long>(flow.size() - 1);
  int sharers = 0;
  for (Control* c : flow) {
    const int fixed = vertical ? c->fixed_h_ : c->fixed_w_;
    used += vertical ? c->padding_.top + c->padding_.bottom : c->padding_.left + c->padding_.right;
    if (fixed > 0) used += fixed;
    else ++sharers;
  }
  // If fixed sizes and padding exceed total, left clamps to 0. Sharers then get 0 while fixed
  // children keep their size and run past the end.
  const long left = std::max(0L, static_cast<long>(total) - used);
  const int share = sharers > 0 ? static_cast<int>(left / sharers) : 0;
  int remainder = sharers > 0 ? static_cast<int>(left % sharers) : 0;
  int cursor = vertical ? inner.y : inner.x;
  for (Control* c : flow) {
    const int fixed = vertical ? c->fixed_h_ : c->fixed_w_;
    int size = fixed;
    if (fixed <= 0) {
      size = share;
      // For example, left 73 with two sharers gives share 36 and remainder 1, so the first sharer
      // gets 37 and the second 36.
      if (--remainder >= 0) ++size;  // hand out the odd pixels to the first sharers
    }
    Rect r;
    if (vertical) {
      cursor += c->padding_.top;
      r.y = cursor;
      r.h = size;
      r.x = inner.x + c->padding_.left;
      r.w = c->fixed_w_ > 0 ? c->fixed_w_
                            : std::max(0, inner.w - c->padding_.left - c->padding_.right);
      cursor += size + c->padding_.bottom + parent.child_padding_;
    } else {
      cursor += c->padding_.left;
      r.x = cursor;
      r.w = size;
      r.y = inner.y + c->padding_.top;
      r.h = c->fixed_h_ > 0 ? c->fixed_h_
                            : std::max(0, inner.h - c->padding_.top - c->padding_.bottom);
      cursor += size + c->padding_.right + parent.child_padding_;
    }
    c->pos_ = r;
  }
}

}  // namespace ui
