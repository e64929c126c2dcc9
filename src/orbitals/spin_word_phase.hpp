// Phases of excitations on one 64-bit spin string. Operators act one at a
// time on the string as it stands, each contributing (-1) to the number of
// occupied orbitals below its own.
#pragma once

namespace velnor_core {

// Sign of a+_{created[0]} ... a+_{created[k-1]} a_{annihilated[k-1]} ... a_{annihilated[0]}
// applied to the string w: annihilated[0] acts first, then the others in list
// order, then created[k-1] down to created[0]. For annihilated orbitals
// occupied in w and created orbitals empty after the removals this is the
// sign of <bra| ... |w>. Orbitals lie within 0..63.
inline int spin_word_excitation_phase(unsigned long w, const int* annihilated, const int* created,
                                      int k) {
    int parity = 0;
    for (int m = 0; m < k; ++m) {
        const unsigned long bit = 1UL << annihilated[m];
        parity += __builtin_popcountl(w & (bit - 1UL));
        w &= ~bit;
    }
    for (int m = k - 1; m >= 0; --m) {
        const unsigned long bit = 1UL << created[m];
        parity += __builtin_popcountl(w & (bit - 1UL));
        w |= bit;
    }
    return (parity & 1) ? -1 : 1;
}

// Phase of a+_k a+_l a_j a_i on w (remove i, remove j, add l, add k).
inline int double_excitation_sign_word(unsigned long w, int i, int j, int k, int l) {
    const int annihilated[2] = {i, j};
    const int created[2] = {k, l};
    return spin_word_excitation_phase(w, annihilated, created, 2);
}

// Phase of a+_m a+_n a+_o a_k a_j a_i on w (remove i, j, k, then add o, n, m).
inline int triple_excitation_sign_word(unsigned long w, int i, int j, int k, int m, int n, int o) {
    const int annihilated[3] = {i, j, k};
    const int created[3] = {m, n, o};
    return spin_word_excitation_phase(w, annihilated, created, 3);
}

}  // namespace velnor_core
