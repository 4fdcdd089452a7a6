// Prints the stored (enciphered) form of its argument, as the monitor file
// keeps action strings: the demo writes its corrective action with it.

#include <iostream>

#include "korvane/common/cipher.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvane_encipher_text TEXT\n";
    return 2;
  }
  const std::string stored = korvane::EncryptText(argv[1]);
  if (stored.empty()) {
    std::cerr << "korvane_encipher_text: the text cannot be enciphered\n";
    return 1;
  }
  std::cout << stored << '\n';
  return 0;
}
