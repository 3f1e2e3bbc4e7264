"""Small utilities shared by the package."""

__all__ = ["vesk_anyMultibyteUTF8Characters"]


def vesk_anyMultibyteUTF8Characters(text):
    """True when ``text`` holds a character that UTF-8 encodes in more than one byte."""
    return any(ord(ch) > 0x7F for ch in str(text))
