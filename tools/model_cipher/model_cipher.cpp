// model_cipher: enciphers (or, being symmetric, deciphers) a model file with
// the face SDK's model-file RC4 under the build's model-file key, so that
// NNIEModel::make_from_file(path, batch, true) can load it.
#include "models/rc4.h"

#include <iostream>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: model_cipher INPUT OUTPUT\n";
        return 2;
    }
    RC4 cipher;
    cipher.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
    if (!cipher.encryption(argv[1], argv[2])) {
        std::cerr << "model_cipher: cannot read " << argv[1] << " or write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
