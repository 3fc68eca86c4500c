"""Writes the bundled tiny llama-architecture GGUF model (src/velmora/data/tiny-llama.gguf).

The model is NEVER trained: its weights are random numbers drawn from a fixed seed, so
everything it generates is meaningless text. It exists so that loading, completion, chat
and streamed chat can run for real through llama.cpp on any machine, without a download.

It has 2 layers, an embedding width of 64, 4 attention heads sharing 2 KV heads, a
feed-forward width of 512 (so the file is just over 1 MB and its size in whole MB is
not 0), a context length of 2048, and a SentencePiece-style ("llama") tokenizer: <unk>, <s>, </s>,
the 256 byte tokens <0x00>..<0xFF>, printable characters and a few hundred word pieces
with scores. The output rows of the control and byte tokens are zero, so the model
practically never ends a reply early and only emits readable pieces.

The output is deterministic (same bytes on every run). Usage:

    python scripts/make_tiny_model.py [OUTPUT.gguf]
"""

import string
import sys
from pathlib import Path

import numpy as np
from gguf import GGUFWriter, LlamaFileType, TokenType

SEED = 20261212
CONTEXT_LENGTH = 2048
N_EMBD = 64
N_LAYERS = 2
N_HEADS = 4
N_KV_HEADS = 2
N_FF = 512
HEAD_DIM = N_EMBD // N_HEADS
SPACE = "\u2581"  # SentencePiece's word-boundary mark

# A role-prefixed transcript; the reply follows "<|assistant|>".
CHAT_TEMPLATE = (
    "{{ bos_token }}"
    "{% for message in messages %}"
    "<|{{ message['role'] }}|>\n{{ message['content'] }}{{ eos_token }}\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>\n{% endif %}"
)

WORDS = """
the of and to in is was for on that with as by at from it an be this are or his
which had not but were her they one all their has have been more when there who
will would can new first time also year into after two other many some only these
may model run local machine memory layer token cache plan fast small large hello
world answer question light stone river garden window paper music number system
""".split()


def vocabulary():
    """(pieces, scores, types) of the tokenizer; longer pieces merge first."""
    pieces = ["<unk>", "<s>", "</s>"]
    types = [TokenType.UNKNOWN, TokenType.CONTROL, TokenType.CONTROL]
    pieces += [f"<0x{byte:02X}>" for byte in range(256)]
    types += [TokenType.BYTE] * 256

    normal = [SPACE] + [c for c in string.ascii_letters + string.digits + string.punctuation]
    for word in WORDS:
        marked = SPACE + word
        # Every prefix is a piece of its own, so pairwise merging can build the word.
        for end in range(2, len(marked) + 1):
            normal.append(marked[:end])
    seen = set(pieces)
    for piece in normal:
        if piece not in seen:
            seen.add(piece)
            pieces.append(piece)
            types.append(TokenType.NORMAL)

    scores = [0.0] * len(pieces)
    for index, (piece, kind) in enumerate(zip(pieces, types)):
        if kind == TokenType.NORMAL:
            scores[index] = -1000.0 + 10.0 * len(piece) - 0.001 * index
    return pieces, scores, types


def weights(n_vocab, types):
    rng = np.random.default_rng(SEED)

    def normal(shape, std):
        return rng.normal(0.0, std, size=shape).astype(np.float32)

    tensors = {"token_embd.weight": normal((n_vocab, N_EMBD), 1.0)}
    for layer in range(N_LAYERS):
        prefix = f"blk.{layer}."
        tensors[prefix + "attn_norm.weight"] = np.ones(N_EMBD, dtype=np.float32)
        tensors[prefix + "attn_q.weight"] = normal((N_EMBD, N_EMBD), 0.15)
        tensors[prefix + "attn_k.weight"] = normal((N_KV_HEADS * HEAD_DIM, N_EMBD), 0.15)
        tensors[prefix + "attn_v.weight"] = normal((N_KV_HEADS * HEAD_DIM, N_EMBD), 0.15)
        tensors[prefix + "attn_output.weight"] = normal((N_EMBD, N_EMBD), 0.15)
        tensors[prefix + "ffn_norm.weight"] = np.ones(N_EMBD, dtype=np.float32)
        tensors[prefix + "ffn_gate.weight"] = normal((N_FF, N_EMBD), 0.15)
        tensors[prefix + "ffn_up.weight"] = normal((N_FF, N_EMBD), 0.15)
        tensors[prefix + "ffn_down.weight"] = normal((N_EMBD, N_FF), 0.1)
    tensors["output_norm.weight"] = np.ones(N_EMBD, dtype=np.float32)
    output = normal((n_vocab, N_EMBD), 0.5)
    # Logit 0 for control and byte tokens: far below the top candidates of the
    # word pieces, so replies neither stop at once nor break into stray bytes.
    output[[i for i, kind in enumerate(types) if kind != TokenType.NORMAL]] = 0.0
    tensors["output.weight"] = output
    return tensors


def write(path: Path) -> None:
    pieces, scores, types = vocabulary()
    writer = GGUFWriter(str(path), "llama")
    writer.add_name("tiny-llama")
    writer.add_description("Untrained random-weight test model; its output is meaningless text.")
    writer.add_file_type(LlamaFileType.ALL_F32)
    writer.add_context_length(CONTEXT_LENGTH)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYERS)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEADS)
    writer.add_head_count_kv(N_KV_HEADS)
    writer.add_rope_dimension_count(HEAD_DIM)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(len(pieces))

    writer.add_tokenizer_model("llama")
    writer.add_token_list(pieces)
    writer.add_token_scores(scores)
    writer.add_token_types([int(kind) for kind in types])
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(CHAT_TEMPLATE)

    for name, tensor in weights(len(pieces), types).items():
        writer.add_tensor(name, tensor)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "src" / "velmora" / "data" / "tiny-llama.gguf"
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    path.parent.mkdir(parents=True, exist_ok=True)
    write(path)
    print(f"wrote {path} ({path.stat().st_size:,} bytes); an untrained model: its text is meaningless")
    return 0


if __name__ == "__main__":
    sys.exit(main())
