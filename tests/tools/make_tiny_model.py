#!/usr/bin/env python3
"""Writes a tiny English-only Whisper model in the legacy ggml format for tests.

Every weight is zero except the decoder's token and positional embeddings (and the final layer
norm's scale), chosen so that the logits at decoder position k favour the k-th token of a chosen
list. The decoder therefore emits the chosen segments whatever the audio, through the real
whisper.cpp load, encode and decode path, in about a tenth of a second.

    make_tiny_model.py OUT [--segment TEXT]... [--empty] [--width N] [--heads N] [--layers N]
                       [--base-en]

TEXT may hold \\xNN escapes to produce bytes that are not valid UTF-8. Without --segment and
--empty the model says " spawn a red sports car". --base-en gives the model the dimensions of
the published base English model (width 512, 8 heads, 6 layers each side, about 148 MB), so that
loading and running it cost what the real one costs; its weights are as empty as the tiny one's.
"""

import argparse
import codecs
import re
import struct
import sys

GGML_MAGIC = 0x67676D6C
N_VOCAB = 51864  # English-only
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
TOKEN_EOT = 50256
TOKEN_BEG = 50363  # <|0.00|>; each step is 20 ms
LAST_TIMESTAMP = N_VOCAB - 1  # <|30.00|>: ends the window, so no second pass repeats the text

F32, F16 = 0, 1
TOKEN_SCALE = 4.0
POSITION_SCALE = 40.0


def gpt2_byte_order():
    """The bytes in the order of GPT-2's first 256 tokens."""
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
                 + list(range(ord("®"), ord("ÿ") + 1)))
    rest = [b for b in range(256) if b not in printable]
    return printable + rest


class Vocabulary:
    def __init__(self):
        order = gpt2_byte_order()
        self.words = [bytes([b]) for b in order]
        self.byte_id = {b: i for i, b in enumerate(order)}

    def token(self, word):
        if len(word) == 1:
            return self.byte_id[word[0]]
        if word in self.words:
            return self.words.index(word)
        self.words.append(word)
        return len(self.words) - 1

    def finish(self):
        n = len(self.words)
        self.words += [b"[_unused_%d_]" % i for i in range(n, TOKEN_EOT)]


def tokenize(segment):
    # Words keep their leading blank, as Whisper's tokens do; a lone blank is a token of its own.
    return re.findall(rb" ?[^ ]+| ", segment)


def decoder_sequence(vocab, segments):
    if not segments:
        return [TOKEN_BEG, TOKEN_EOT]
    seq = [TOKEN_BEG]
    for k, segment in enumerate(segments):
        seq += [vocab.token(w) for w in tokenize(segment)]
        if k + 1 < len(segments):
            stamp = TOKEN_BEG + 50 * (k + 1)
            seq += [stamp, stamp]
    seq.append(LAST_TIMESTAMP)
    return seq


class Writer:
    def __init__(self, out):
        self.out = out

    def i32(self, *values):
        self.out.write(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, shape, ttype, data=None):
        """shape lists the fastest dimension first, as ggml does."""
        count = 1
        for d in shape:
            count *= d
        size = count * (4 if ttype == F32 else 2)
        self.i32(len(shape), len(name), ttype)
        self.i32(*shape)
        self.out.write(name.encode())
        if data is None:
            self.out.write(bytes(size))
        else:
            assert len(data) == size, name
            self.out.write(data)


BASE_EN = {"width": 512, "heads": 8, "layers": 6}


def build(path, segments, width, heads=1, layers=1):
    vocab = Vocabulary()
    seq = decoder_sequence(vocab, segments)
    vocab.finish()
    if len(seq) > N_TEXT_CTX // 2 - 4:
        sys.exit("too many tokens")

    slots = {}
    for t in seq:
        slots.setdefault(t, len(slots))
    if len(slots) > width:
        sys.exit("more distinct tokens than the model is wide")

    token_embedding = bytearray(N_VOCAB * width * 2)
    for t, slot in slots.items():
        struct.pack_into("<e", token_embedding, (t * width + slot) * 2, TOKEN_SCALE)
    positional = bytearray(N_TEXT_CTX * width * 4)
    for pos, t in enumerate(seq):
        struct.pack_into("<f", positional, (pos * width + slots[t]) * 4, POSITION_SCALE)
    ones = struct.pack("<%df" % width, *([1.0] * width))

    with open(path, "wb") as f:
        w = Writer(f)
        w.i32(GGML_MAGIC)
        # n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype
        w.i32(N_VOCAB, N_AUDIO_CTX, width, heads, layers, N_TEXT_CTX, width, heads, layers,
              N_MELS, FTYPE_F16)
        w.i32(N_MELS, N_FFT)
        f.write(bytes(N_MELS * N_FFT * 4))
        w.i32(len(vocab.words))
        for word in vocab.words:
            w.i32(len(word))
            f.write(word)

        s = width
        w.tensor("encoder.positional_embedding", [s, N_AUDIO_CTX], F32)
        w.tensor("encoder.conv1.weight", [3, N_MELS, s], F16)
        w.tensor("encoder.conv1.bias", [1, s], F32)
        w.tensor("encoder.conv2.weight", [3, s, s], F16)
        w.tensor("encoder.conv2.bias", [1, s], F32)
        w.tensor("encoder.ln_post.weight", [s], F32)
        w.tensor("encoder.ln_post.bias", [s], F32)
        for layer in range(layers):
            block = "encoder.blocks.%d" % layer
            attention(w, block + ".attn", s)
            w.tensor(block + ".attn_ln.weight", [s], F32)
            w.tensor(block + ".attn_ln.bias", [s], F32)
            mlp(w, block, s)

        w.tensor("decoder.positional_embedding", [s, N_TEXT_CTX], F32, bytes(positional))
        w.tensor("decoder.token_embedding.weight", [s, N_VOCAB], F16, bytes(token_embedding))
        w.tensor("decoder.ln.weight", [s], F32, ones)
        w.tensor("decoder.ln.bias", [s], F32)
        # Empty blocks pass the embeddings through unchanged, however many there are.
        for layer in range(layers):
            block = "decoder.blocks.%d" % layer
            attention(w, block + ".attn", s)
            w.tensor(block + ".attn_ln.weight", [s], F32)
            w.tensor(block + ".attn_ln.bias", [s], F32)
            attention(w, block + ".cross_attn", s)
            w.tensor(block + ".cross_attn_ln.weight", [s], F32)
            w.tensor(block + ".cross_attn_ln.bias", [s], F32)
            mlp(w, block, s)


def attention(w, prefix, s):
    w.tensor(prefix + ".query.weight", [s, s], F16)
    w.tensor(prefix + ".query.bias", [s], F32)
    w.tensor(prefix + ".key.weight", [s, s], F16)
    w.tensor(prefix + ".value.weight", [s, s], F16)
    w.tensor(prefix + ".value.bias", [s], F32)
    w.tensor(prefix + ".out.weight", [s, s], F16)
    w.tensor(prefix + ".out.bias", [s], F32)


def mlp(w, prefix, s):
    w.tensor(prefix + ".mlp_ln.weight", [s], F32)
    w.tensor(prefix + ".mlp_ln.bias", [s], F32)
    w.tensor(prefix + ".mlp.0.weight", [s, 4 * s], F16)
    w.tensor(prefix + ".mlp.0.bias", [4 * s], F32)
    w.tensor(prefix + ".mlp.2.weight", [4 * s, s], F16)
    w.tensor(prefix + ".mlp.2.bias", [s], F32)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--segment", action="append", default=[])
    p.add_argument("--empty", action="store_true", help="a model that transcribes nothing")
    p.add_argument("--width", type=int, default=64)
    p.add_argument("--heads", type=int, default=1, help="attention heads; they divide the width")
    p.add_argument("--layers", type=int, default=1, help="blocks of the encoder and the decoder")
    p.add_argument("--base-en", action="store_true",
                   help="the dimensions of the published base English model")
    a = p.parse_args()
    segments = [codecs.escape_decode(s.encode())[0] for s in a.segment]
    if not segments and not a.empty:
        segments = [b" spawn a red sports car"]
    if a.base_en:
        build(a.out, segments, **BASE_EN)
    else:
        build(a.out, segments, a.width, a.heads, a.layers)


if __name__ == "__main__":
    main()
