"""What the script tests share: a command run in the background with its
output gathered, and the checks that print each failure as it happens."""
import subprocess
import threading
import time


class Background:
    """Runs argv (Popen's other arguments as given), standard error with
    standard output, and keeps every line it prints."""

    def __init__(self, argv, **popen):
        self.lines = []
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds):
        """Whether the output holds the text within the time (or when the
        command ended)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.text():
                return True
            if self.process.poll() is not None:
                self.reader.join(5)
                return text in self.text()
            time.sleep(0.2)
        return False

    def end(self, seconds=300):
        """Waits for the command to end (killed past the time): its exit code."""
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(5)
        return self.process.returncode


class Checks:
    """The failed checks of a test, each printed as it fails."""

    def __init__(self):
        self.problems = []

    def expect(self, condition, what, output=""):
        if not condition:
            self.problems.append(what)
            print("FAILED: %s%s" % (what, ("\n  " + output.replace("\n", "\n  ")) if output else ""))

    def verdict(self):
        """Prints the outcome: exit code 0 when every check held."""
        print("held" if not self.problems else "%d checks failed" % len(self.problems))
        return 1 if self.problems else 0
