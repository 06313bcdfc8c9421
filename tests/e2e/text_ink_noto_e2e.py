"""text_ink_e2e's Chinese start with Noto CJK through the test's own fontconfig: the same views and
the same judging, in a test of its own so that it runs beside the other starts."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text_ink_e2e  # noqa: E402


class TextInkNotoCjk(text_ink_e2e.TextInk):
    locales = ("zh_CN.UTF-8 Noto CJK",)


if __name__ == "__main__":
    unittest.main()
