"""A tiny llama-style transformers model, built offline: random weights saved as safetensors
and a word-level tokenizer with a chat template (no hub download). Used by the tests and
the benchmark."""

from pathlib import Path

WORDS = (
    "hello world the a cat dog sat on mat and ran to house red blue green big small one two three "
    "is was it he she they we you I this that with for of in out up down"
).split()
SPECIAL = ["<unk>", "<s>", "</s>", "<pad>", "<|system|>", "<|user|>", "<|assistant|>", "<|end|>"]
CHAT_TEMPLATE = (
    "{{ bos_token }}{% for message in messages %}<|{{ message['role'] }}|>{{ message['content'] }}<|end|>"
    "{% endfor %}{% if add_generation_prompt %}<|assistant|>{% endif %}"
)
# A seed whose greedy reply runs many tokens without an end-of-sequence token.
SEED = 0


def build_tokenizer():
    """A fast tokenizer: byte-level pre-tokenisation over a word vocabulary, so decoding
    any run of tokens gives back exactly the text of those tokens (no spaces added or dropped)."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast

    vocab = {token: i for i, token in enumerate(SPECIAL)}
    for word in WORDS:
        for piece in (word, "\u0120" + word):
            vocab.setdefault(piece, len(vocab))
    core = Tokenizer(models.WordLevel(vocab, unk_token="<unk>"))
    core.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    core.decoder = decoders.ByteLevel()
    tokenizer = PreTrainedTokenizerFast(tokenizer_object=core, unk_token="<unk>", bos_token="<s>",
                                        eos_token="</s>", pad_token="<pad>",
                                        additional_special_tokens=SPECIAL[4:])
    tokenizer.chat_template = CHAT_TEMPLATE
    return tokenizer


def build_model(tokenizer, seed=SEED):
    """A 2-layer llama causal model with random weights."""
    import torch
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(vocab_size=len(tokenizer), hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=512,
                         bos_token_id=tokenizer.bos_token_id, eos_token_id=tokenizer.eos_token_id,
                         pad_token_id=tokenizer.pad_token_id, initializer_range=0.2)
    torch.manual_seed(seed)
    return LlamaForCausalLM(config).eval()


def write_model(folder, seed=SEED):
    """Writes the model (safetensors) and its tokenizer into `folder`; returns the folder."""
    folder = Path(folder)
    tokenizer = build_tokenizer()
    model = build_model(tokenizer, seed)
    model.save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    return folder


def write_pickled_model(folder, seed=SEED):
    """The same model with its weights only as a pickled checkpoint (pytorch_model.bin)."""
    import torch

    folder = Path(folder)
    tokenizer = build_tokenizer()
    model = build_model(tokenizer, seed)
    model.config.save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    torch.save(model.state_dict(), folder / "pytorch_model.bin")
    return folder
