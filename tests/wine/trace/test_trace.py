"""The trace mirror's Windows branch under Wine: trace_writer.exe traces
numbered lines through the product's Trace with KORVO_TRACE_FILE set."""
import os
import threading
import unittest

import harness

REFUSED = "KORVO_TRACE_FILE is not a regular file: "


def numbered(tag, count):
    return [f"{tag} line {i}" for i in range(count)]


class TraceMirrorTest(harness.WineTestCase):
    prefix_tag = "trace"

    def write(self, tag, count, target, traces=True, timeout=60):
        r = self.run_exe(harness.windows_output("trace_writer"), [tag, str(count)], traces=traces,
                         env={"KORVO_TRACE_FILE": target}, timeout=timeout)
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.returncode, 0, r)
        return r

    def test_a_file_gets_each_line_unchanged_with_a_line_feed_after_what_it_held(self):
        cases = [("appended to what the file held", b"kept\r\nkept too\n"), ("a new file", None)]
        for what, held in cases:
            with self.subTest(what):
                path = self.scratch / f"{len(what)}.txt"
                if held is not None:
                    path.write_bytes(held)
                r = self.write("one", 3, harness.to_windows_path(path))
                lines = numbered("one", 3)
                self.assertEqual(path.read_bytes(), (held or b"") + "".join(l + "\n" for l in lines).encode())
                # The debugger channel gets the same lines, and nothing more.
                self.assertEqual(r.traces, [l.encode() for l in lines])

    def test_writers_at_once_lose_no_line_and_tear_none(self):
        path = self.scratch / "shared.txt"
        target = harness.to_windows_path(path)
        tags, count = ["a", "b", "c"], 4000
        failures = []

        def run(tag):
            try:
                self.write(tag, count, target, traces=False, timeout=200)
            except AssertionError as e:
                failures.append(e)

        threads = [threading.Thread(target=run, args=(tag,)) for tag in tags]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        got = path.read_bytes().decode().split("\n")
        self.assertEqual(got[-1], "")
        got = got[:-1]
        self.assertEqual(len(got), len(tags) * count)
        for tag in tags:
            self.assertEqual([l for l in got if l.startswith(tag + " ")], numbered(tag, count))

    def test_a_target_that_is_no_regular_file_is_refused_at_once_and_said_once(self):
        fifo_alone = self.scratch / "fifo-alone"
        fifo_stuck = self.scratch / "fifo-stuck"
        os.mkfifo(fifo_alone)
        os.mkfifo(fifo_stuck)
        # A reader that never reads: the pipe fills after some 64 KiB.
        reader = os.open(fifo_stuck, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        folder = self.scratch / "folder"
        folder.mkdir()
        # More than a pipe holds.
        count = 8000
        for what, target in [("a FIFO that nobody reads", fifo_alone), ("a FIFO whose reader never reads", fifo_stuck),
                             ("a folder", folder)]:
            with self.subTest(what):
                windows = harness.to_windows_path(target)
                r = self.write("x", count, windows)
                self.assertEqual(r.traces, [(REFUSED + windows).encode()] + [l.encode() for l in numbered("x", count)])
        # Nothing reached the reader (with no writer left, a read says end of file).
        self.assertEqual(os.read(reader, 65536), b"")


if __name__ == "__main__":
    unittest.main()
