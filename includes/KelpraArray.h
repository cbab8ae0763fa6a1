#pragma once

// Fixed-size array handed back by device code; the 16-byte alignment lets a small array travel
// in one register-sized slot.
template <typename T, int N>
struct alignas(16) KelpraArray {
  T data[N];

  T operator[](int i) const { return data[i]; }
  T& operator[](int i) { return data[i]; }
};
