"""Determinants of two widths: build, inspect, compare and pickle them."""
import pickle

import velnor_core as vc

# Reference (aufbau) determinant of 5 alpha and 5 beta electrons, one word per spin.
ref = vc.generate_reference_det(5, 5)
print("reference:", bin(ref.alpha), bin(ref.beta))

# A single excitation 4 -> 7 in alpha, made by hand.
single = vc.Determinant(ref.alpha & ~(1 << 4) | (1 << 7), ref.beta)
print("single == reference:", single == ref)

# Wider systems use Determinant128 .. Determinant512 (lists of 64-bit words).
wide = vc.generate_reference_det_128(70, 68)
print("128-bit alpha words:", [hex(w) for w in wide.alpha])
print("pickle round trip:", pickle.loads(pickle.dumps(wide)) == wide)
print(repr(single)[:40] + "...")
