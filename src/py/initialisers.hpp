#pragma once

namespace tavelin::py {

// The module's two exported initialisers. Test builds record which ones the
// interpreter called, so that a test can show which one it really takes.
enum class Initialiser : unsigned { Init = 1, Export = 2 };

#ifdef TAVELIN_FAULT_INJECTION
void note_initialiser(Initialiser which) noexcept;
#else
inline void note_initialiser(Initialiser) noexcept {}
#endif

}  // namespace tavelin::py
