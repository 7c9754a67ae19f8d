#!/usr/bin/env python3
"""Runs the built zintu-host serve and drives its folder and project
operations with `zintu-host owner`: registered folders and browsing, agents'
workspaces, and private copies of real git repositories with their reviews,
file contents, apply, branch, reconnection and discard."""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest
import uuid

import control_test
import owner_test
from owner_test import compact, raw_exchange

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "projects-api.md")
FILE_RESPONSE_LIMIT = 786432
TOO_LARGE = "File response exceeds limits; narrow the selection"
ELLIPSIS = "\n\u2026"


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=Owner", "-c", "user.email=owner@example.org", *args], cwd=cwd,
                   check=True, capture_output=True)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def contents_reply_size(text, size):
    """The length of the JSON text the host sends for a whole file text."""
    return len(compact({"binary": False, "text": text, "bytes": size, "truncated": False}).encode())


def text_of_reply_size(target, size):
    """A text of `size` one-byte characters whose contents reply is `target`
    bytes long: each control character adds five escape bytes, each line feed one."""
    extra = target - contents_reply_size("x" * size, size)
    controls, feeds = divmod(extra, 5)
    assert 0 <= controls and controls + feeds <= size, (target, size)
    return "\x01" * controls + "\n" * feeds + "x" * (size - controls - feeds)


class OwnerFoldersTest(unittest.TestCase):
    setUp = owner_test.OwnerTest.setUp
    tearDown = owner_test.OwnerTest.tearDown
    start = owner_test.OwnerTest.start
    socket_path = owner_test.OwnerTest.socket_path
    run_program = owner_test.OwnerTest.run_program

    def ask(self, request):
        """`zintu-host owner` with one request; gives the printed line without its line feed."""
        code, out, err = self.run_program("owner", stdin=compact(request).encode())
        self.assertEqual((code, err), (0, ""), request)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out[:200])
        return out[:-1]

    def ok(self, request):
        value = json.loads(self.ask(request))
        self.assertFalse(list(value) == ["error"], (request, value))
        return value

    def error(self, request):
        return json.loads(self.ask(request)).get("error")

    def quick(self, request):
        """One request straight on the socket, for fixtures that need many."""
        return json.loads(raw_exchange(self.socket_path(), compact(request).encode()))

    def serve(self):
        # No provider tool runs here: a run that starts fails at its launch.
        self.env["ZINTU_CODEX_BINARY"] = os.path.join(self.tmp, "no-codex")
        self.start()
        snapshot = self.ok({"operation": "snapshot"})
        self.desktop = snapshot["active_desktop"]
        self.main_config = dict(snapshot["settings"]["main_config"], account=None)
        return snapshot

    def command(self, action):
        return self.ok({"operation": "command", "action": action})

    def create_agent(self, name, desktop=None):
        receipt = self.command({"CreateIndependentAgent": {"desktop": desktop or self.desktop, "name": name,
                                                           "config": self.main_config}})
        return [c["Agent"] for c in receipt["created"] if "Agent" in c][0]

    def repository(self, name, files):
        """A git repository with `files` committed."""
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        git(path, "init", "-q", "-b", "main")
        for relative, data in files.items():
            write(os.path.join(path, relative), data)
        git(path, "add", "-A")
        git(path, "commit", "-q", "-m", "base")
        return path

    def register(self, path, desktop=None):
        return self.ok({"operation": "register_folder", "desktop": desktop or self.desktop, "path": path})

    def launch_copy(self, agent, folder):
        return self.ok({"operation": "prepare_workspace", "agent": agent, "folder": folder, "direct": False})

    def view(self, desktop=None):
        return self.ok({"operation": "projects", "desktop": desktop or self.desktop})

    def review(self, binding, offset=0, refresh=False):
        return self.ask({"operation": "project_review", "binding": binding, "refresh": refresh, "offset": offset})

    # Reviews and files

    def test_review_pages_diffs_and_file_contents(self):
        self.serve()
        src = self.repository("src", {"gone.txt": "old\n", "kept.txt": "kept\n"})
        folder = self.register(src)["id"]
        binding = self.launch_copy(self.create_agent("Reviewer"), folder)
        ws = binding["workspace"]
        self.assertEqual(binding["status"], "Ready")

        # Checks that come before the binding is looked up.
        nowhere = str(uuid.uuid4())
        self.assertEqual(json.loads(self.review(nowhere, offset=3, refresh=True)),
                         {"error": "Refresh starts at the first review page"})
        for paths in ([], ["p%d" % i for i in range(1025)]):
            self.assertEqual(self.error({"operation": "project_apply", "binding": nowhere, "review": "r",
                                         "paths": paths}), "Choose between 1 and 1024 reviewed paths", len(paths))
        self.assertEqual(self.error({"operation": "project_apply", "binding": nowhere, "review": "r",
                                     "paths": ["p%d" % i for i in range(1024)]}),
                         "The folder association no longer exists")
        self.assertEqual(json.loads(self.review(binding["id"])), {"error": "This folder has no frozen review"})

        # 100 changes: pages of 64 and 36.
        for i in range(99):
            write(os.path.join(ws, "f%03d.txt" % i), "line %d\n" % i)
        write(os.path.join(ws, "probe.txt"), "x" * 100 + "\n")
        first = json.loads(self.review(binding["id"], refresh=True))
        self.assertEqual(list(first), ["review", "total_changes", "next_offset"])
        self.assertEqual(list(first["review"]), ["id", "copy_id", "changes", "base", "snapshot", "notices"])
        change = first["review"]["changes"][0]
        self.assertEqual(list(change), ["path", "kind", "base", "updated", "diff", "notice_only"])
        self.assertEqual((change["kind"], change["base"], list(change["updated"])),
                         ("Added", None, ["sha256", "bytes", "mode"]))
        self.assertEqual((len(first["review"]["changes"]), first["total_changes"], first["next_offset"]), (64, 100, 64))
        second = json.loads(self.review(binding["id"], offset=64))
        self.assertEqual((len(second["review"]["changes"]), second["total_changes"], second["next_offset"]),
                         (36, 100, None))
        self.assertEqual(second["review"]["id"], first["review"]["id"])
        paths = [c["path"] for c in first["review"]["changes"] + second["review"]["changes"]]
        self.assertEqual(sorted(paths), sorted(["f%03d.txt" % i for i in range(99)] + ["probe.txt"]))
        end = json.loads(self.review(binding["id"], offset=100))
        self.assertEqual((end["review"]["changes"], end["total_changes"], end["next_offset"]), ([], 100, None))
        self.assertEqual(json.loads(self.review(binding["id"], offset=101)), {"error": "Invalid review offset"})

        # Diffs at the cut: the probe's diff tells where a one-line file's text
        # starts and how much the diff adds around it (same path length).
        probe = [c["diff"] for c in second["review"]["changes"] + first["review"]["changes"]
                 if c["path"] == "probe.txt"][0]
        start = probe.index("+" + "x" * 100) + 1
        around = len(probe.encode()) - 100
        for i in range(99):
            os.unlink(os.path.join(ws, "f%03d.txt" % i))
        write(os.path.join(ws, "exact.txt"), "x" * (8192 - around) + "\n")
        write(os.path.join(ws, "over1.txt"), "x" * (8193 - around) + "\n")
        write(os.path.join(ws, "wide1.txt"), "x" * (8190 - start) + "\u20ac" + "x" * 100 + "\n")
        diffs = {c["path"]: c["diff"] for c in json.loads(self.review(binding["id"], refresh=True))["review"]["changes"]}
        self.assertEqual(sorted(diffs), ["exact.txt", "over1.txt", "probe.txt", "wide1.txt"])
        exact = diffs["exact.txt"].encode()
        self.assertEqual(len(exact), 8192)
        self.assertTrue(exact.endswith(b"x\n"), exact[-20:])
        over = diffs["over1.txt"].encode()
        self.assertEqual(len(over), 8196)
        self.assertEqual(over[-6:], b"xx" + ELLIPSIS.encode())
        wide = diffs["wide1.txt"].encode()
        self.assertEqual(len(wide), 8190 + 4)
        self.assertEqual(wide[-6:], b"xx" + ELLIPSIS.encode())
        self.assertNotIn("\u20ac", diffs["wide1.txt"])

        # File contents: whole, cut, binary, removed, and the reply's bound.
        write(os.path.join(ws, "text-131072.txt"), "y" * 131072)
        write(os.path.join(ws, "text-131073.txt"), "y" * 131071 + "\u00e9")
        write(os.path.join(ws, "zero.bin"), b"a\0b")
        write(os.path.join(ws, "latin1.txt"), b"caf\xe9\n")
        write(os.path.join(ws, "sized.txt"), text_of_reply_size(FILE_RESPONSE_LIMIT, 131072))
        write(os.path.join(ws, "sized-1.txt"), text_of_reply_size(FILE_RESPONSE_LIMIT + 1, 131072))
        os.unlink(os.path.join(ws, "gone.txt"))
        review = json.loads(self.review(binding["id"], refresh=True))["review"]["id"]

        def contents(path):
            return self.ask({"operation": "project_contents", "binding": binding["id"], "review": review,
                             "path": path})

        whole = json.loads(contents("text-131072.txt"))
        self.assertEqual(list(whole), ["binary", "text", "bytes", "truncated"])
        self.assertEqual((whole["text"], whole["bytes"], whole["truncated"]), ("y" * 131072, 131072, False))
        cut = json.loads(contents("text-131073.txt"))
        self.assertEqual((cut["binary"], cut["text"], cut["bytes"], cut["truncated"]),
                         (False, "y" * 131071, 131073, True))
        self.assertEqual(contents("zero.bin"), '{"binary":true,"text":null,"bytes":3,"truncated":false}')
        self.assertEqual(contents("latin1.txt"), '{"binary":true,"text":null,"bytes":5,"truncated":false}')
        self.assertEqual(contents("gone.txt"), '{"text":null,"bytes":0,"binary":false,"truncated":false}')
        self.assertEqual(len(contents("sized.txt").encode()), FILE_RESPONSE_LIMIT)
        self.assertEqual(json.loads(contents("sized-1.txt")), {"error": TOO_LARGE})
        self.assertEqual(json.loads(contents("kept.txt")), {"error": "path is not in this review"})

        # The review saved as a branch of the source repository, then applied to its folder.
        landing = self.ok({"operation": "project_branch", "binding": binding["id"], "review": review})
        self.assertEqual(list(landing), ["copy_id", "review_id", "branch", "snapshot", "summary"])
        listed = subprocess.run(["git", "branch", "--list", landing["branch"]], cwd=src, capture_output=True,
                                text=True, check=True).stdout
        self.assertIn(landing["branch"], listed)
        applied = self.ok({"operation": "project_apply", "binding": binding["id"], "review": review,
                           "paths": ["exact.txt", "gone.txt"]})
        self.assertEqual(list(applied), ["copy_id", "review_id", "outcome", "applied", "conflicts", "skipped",
                                         "remaining", "uncertain", "error", "totals"])
        self.assertEqual(applied["totals"], {"applied": 2, "conflicts": 0, "skipped": len(applied["skipped"]),
                                             "remaining": 0})
        self.assertEqual((applied["outcome"], sorted(applied["applied"])), ("Applied", ["exact.txt", "gone.txt"]))
        with open(os.path.join(src, "exact.txt")) as f:
            self.assertEqual(f.read(), "x" * (8192 - around) + "\n")
        self.assertFalse(os.path.exists(os.path.join(src, "gone.txt")))

    def test_the_documented_helper_sends_back_a_full_page(self):
        """docs/projects-api.md's `owner` and `get` helpers, as the docs define
        them, send a page of project_apply_paths back as `project_apply`: 992
        paths of 260 bytes, more than one command-line argument takes."""
        with open(DOC) as f:
            text = f.read()
        helpers = [re.search(r"^owner\(\) \{.*?zintu-host owner; \}$", text, re.S | re.M),
                   re.search(r"^get\(\) \{.*?\"\$@\"; \}$", text, re.S | re.M)]
        self.assertTrue(all(helpers), "the docs' helpers")
        self.serve()
        src = self.repository("src", {"a.txt": "a\n"})
        folder = self.register(src)["id"]
        binding = self.launch_copy(self.create_agent("Pages"), folder)
        made = []
        for i in range(993):
            name = "%04d.txt" % i
            made.append("d%d/" % (i % 8) + "p" * (260 - 4 - len(name)) + "/" + name)
            write(os.path.join(binding["workspace"], made[-1]), "x\n")
        review = json.loads(self.review(binding["id"], refresh=True))["review"]["id"]
        first = self.ok({"operation": "project_apply", "binding": binding["id"], "review": review, "paths": [made[0]]})
        self.assertEqual((first["outcome"], first["totals"]["skipped"]), ("Applied", 992))
        script = "\n".join(h.group(0) for h in helpers) + """
page=$(owner project_apply_paths "{\\"binding\\": \\"$1\\", \\"list\\": \\"skipped\\", \\"offset\\": 0}")
body=$(echo "$page" | python3 -c 'import json, sys
print(json.dumps({"binding": sys.argv[1], "review": sys.argv[2], "paths": json.load(sys.stdin)["paths"]}))' "$1" "$2")
echo "${#body}"
echo "$body" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["paths"]))'
owner project_apply "$body" | get outcome
"""
        env = dict(self.env, PATH=os.path.dirname(os.path.abspath(owner_test.PROGRAM)) + ":" + self.env["PATH"])
        p = subprocess.run(["bash", "-e", "-c", script, "bash", binding["id"], review], capture_output=True,
                           env=env, timeout=300)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
        size, count, outcome = p.stdout.decode().split()
        self.assertGreater(int(size), 131072, "a body past one argument's room")
        self.assertEqual(outcome, "Applied")
        applied = self.ok({"operation": "project_apply_paths", "binding": binding["id"], "list": "applied",
                           "offset": 0})
        self.assertEqual(applied["total"], 1 + int(count))
        self.assertGreater(int(count), 900)
        self.assertEqual(sum(os.path.exists(os.path.join(src, path)) for path in made), 1 + int(count))

    # Projects, reconnect and discard

    def wait_for_entries(self, count):
        entries = []

        def enough():
            entries[:] = self.view()["entries"]
            return len(entries) == count

        self.assertTrue(owner_test.eventually(enough), entries)
        return entries

    def test_projects_view_reconnect_and_discard(self):
        self.serve()
        other = [c["Desktop"] for c in self.command({"CreateDesktop": {"name": "Other"}})["created"]
                 if "Desktop" in c][0]
        snapshot = self.ok({"operation": "snapshot"})
        if snapshot["active_desktop"] != self.desktop:
            self.command({"SwitchDesktop": {"desktop": self.desktop}})
        home_main = [d for d in snapshot["desktops"] if d["id"] == self.desktop][0]["main_agent"]
        src = self.repository("src", {"main.c": "int main(void) { return 0; }\n"})
        elsewhere = self.repository("elsewhere", {"README": "other\n"})
        folder = self.register(src)["id"]
        other_folder = self.register(elsewhere, other)["id"]

        reviewer = self.create_agent("Reviewer")
        copy = self.launch_copy(reviewer, folder)
        away = self.launch_copy(self.create_agent("Away", other), other_folder)
        # Work on the folder: its binding carries the work's goal; its run
        # fails at the launch, after the copy is made.
        goal = "g" * 1023 + "\u00e9"
        self.command({"StartWork": {"parent": home_main, "role": "Worker", "name": "Lead", "goal": goal,
                                    "source": {"Folder": folder}, "config": None}})
        self.wait_for_entries(2)
        # An earlier binding of the reviewer, superseded, as the store keeps it.
        superseded = dict(copy, id="00000000-0000-4000-8000-000000000000", copy_id=None)
        previous = os.umask(0o077)
        try:
            with sqlite3.connect(os.path.join(self.data, "project-state", "bindings.sqlite3")) as db:
                db.execute("INSERT INTO bindings(id, agent, current, record) VALUES (?, ?, 0, ?)",
                           (superseded["id"], reviewer, compact(superseded)))
            db.close()
        finally:
            os.umask(previous)

        view = self.view()
        self.assertEqual(list(view), ["desktop", "folders", "direct_folders", "agents", "entries", "total_entries",
                                      "next_offset"])
        self.assertEqual(list(view["agents"][0]), ["id", "name", "available"])
        entries = view["entries"]
        ids = [e["binding"]["id"] for e in entries]
        self.assertEqual(len(ids), 3)
        self.assertEqual(ids[2], superseded["id"])
        self.assertEqual(ids[:2], sorted(ids[:2]))
        self.assertEqual([e["current"] for e in entries], [True, True, False])
        self.assertNotIn(away["id"], ids)
        self.assertEqual({e["binding"]["desktop"] for e in entries}, {self.desktop})
        self.assertEqual([e["binding"]["id"] for e in self.view(other)["entries"]], [away["id"]])
        lead = [e for e in entries if e["binding"]["task"] is not None][0]
        self.assertEqual(lead["binding"]["goal"], "g" * 1023 + ELLIPSIS)
        self.assertEqual(lead["binding"]["origin"], "LocalFolder")

        # The reviewer's workspace restored from a backup: the same files in a new directory.
        ws = copy["workspace"]

        def restore():
            moved = os.path.join(self.tmp, "moved-%s" % uuid.uuid4())
            os.rename(ws, moved)
            shutil.copytree(moved, ws, symlinks=True)
            os.chmod(ws, 0o700)

        restore()
        mine = [e for e in self.view()["entries"] if e["binding"]["id"] == copy["id"]][0]
        self.assertEqual((mine["reconnectable"], mine["problem"]),
                         (True, "Zintu needs to reconnect this saved private folder. Its files are still present."))
        reconnect = {"operation": "project_reconnect", "binding": copy["id"]}
        preview = self.ask(reconnect)
        self.assertEqual(list(json.loads(preview)), ["workspace", "token"])
        self.assertEqual(json.loads(preview)["workspace"], ws)
        self.assertEqual(self.ask(dict(reconnect, expected=None)), preview)
        restore()
        self.assertEqual(self.error(dict(reconnect, expected=json.loads(preview))),
                         "The folder changed after confirmation; check it again")
        confirmed = self.ask(reconnect)
        self.assertNotEqual(confirmed, preview)
        self.assertEqual(self.ask(dict(reconnect, expected=json.loads(confirmed))), confirmed)
        mine = [e for e in self.view()["entries"] if e["binding"]["id"] == copy["id"]][0]
        self.assertEqual((mine["reconnectable"], mine["problem"]), (False, None))

        self.assertEqual(self.ask({"operation": "project_discard", "binding": copy["id"]}), '{"discarded":true}')
        mine = [e for e in self.view()["entries"] if e["binding"]["id"] == copy["id"]][0]
        self.assertEqual((mine["disk_bytes"], mine["size_checked"], mine["idle"], mine["copy"]["status"]),
                         (0, True, True, "Discarded"))

    # Folders

    def bindings_files(self):
        state = os.path.join(self.data, "project-state")
        digests = {}
        for name in sorted(os.listdir(state)):
            if name.startswith("bindings.sqlite3") and not name.endswith("-shm"):
                with open(os.path.join(state, name), "rb") as f:
                    digests[name] = hashlib.sha256(f.read()).hexdigest()
        return digests

    def test_folder_registrations(self):
        self.serve()
        outside = "Choose a source outside Zintu app data"
        for path, message in (("/", "Choose a folder below the filesystem root"), (self.data, outside),
                              (os.path.join(self.data, "project-work"), outside), (self.tmp, outside),
                              (os.path.join(self.tmp, "missing"), "The selected folder is unavailable")):
            self.assertEqual(self.error({"operation": "register_folder", "desktop": self.desktop, "path": path}),
                             message, path)

        src = os.path.join(self.tmp, "work", "src")
        os.makedirs(src)
        first = self.ask({"operation": "register_folder", "desktop": self.desktop, "path": src})
        folder = json.loads(first)
        self.assertEqual(list(folder), ["id", "desktop", "name", "path"])
        stored = self.bindings_files()
        self.assertEqual(self.ask({"operation": "register_folder", "desktop": self.desktop, "path": src + "/."}), first)
        self.assertEqual(self.bindings_files(), stored)

        remove = {"operation": "remove_folder", "folder": folder["id"]}
        self.assertEqual(self.ask(remove), '{"removed":true}')
        self.assertEqual(self.ask(remove), '{"removed":true}')
        self.assertEqual(self.error(dict(remove, folder=str(uuid.uuid4()))), "The folder is not registered")
        self.assertEqual(self.view()["folders"], [])
        self.assertEqual(self.ask({"operation": "register_folder", "desktop": self.desktop, "path": src}), first)
        self.assertEqual(self.error({"operation": "register_folder", "desktop": str(uuid.uuid4()), "path": src}),
                         "The desktop no longer exists")

        # 256 registrations, removed ones included.
        many = os.path.join(self.tmp, "work", "many")
        ids = []
        for i in range(255):
            os.makedirs(os.path.join(many, str(i)))
            reply = self.quick({"operation": "register_folder", "desktop": self.desktop,
                                "path": os.path.join(many, str(i))})
            ids.append(reply["id"])
        self.assertEqual(self.quick({"operation": "remove_folder", "folder": ids[7]}), {"removed": True})
        os.makedirs(os.path.join(many, "one-more"))
        self.assertEqual(self.error({"operation": "register_folder", "desktop": self.desktop,
                                     "path": os.path.join(many, "one-more")}),
                         "The folder limit of 256 has been reached")
        self.assertEqual(self.ok({"operation": "register_folder", "desktop": self.desktop,
                                  "path": os.path.join(many, "7")})["id"], ids[7])
        self.assertEqual(len(self.view()["folders"]), 256)

    def test_browsing_folders(self):
        self.serve()

        def browse(path, offset=0):
            return self.ask({"operation": "browse_folders", "path": path, "offset": offset})

        root = os.path.join(self.tmp, "browse")
        for name in ("gamma", "Beta", "alpha"):
            os.makedirs(os.path.join(root, name))
        write(os.path.join(root, "notes.txt"), "not a folder")
        os.symlink(os.path.join(root, "alpha"), os.path.join(root, "link"))
        listing = json.loads(browse(root))
        self.assertEqual(list(listing), ["path", "parent", "entries", "next_offset"])
        self.assertEqual(listing["entries"], [{"name": n, "path": os.path.join(root, n)}
                                              for n in ("alpha", "Beta", "gamma")])
        self.assertEqual((listing["path"], listing["parent"], listing["next_offset"]), (root, self.tmp, None))
        # A name that is not UTF-8 is shown with a replacement character.
        os.mkdir(os.path.join(root.encode(), b"caf\xe9"))
        self.assertEqual(json.loads(browse(root))["entries"][2], {"name": "caf\ufffd",
                                                                  "path": os.path.join(root, "caf\ufffd")})
        os.rmdir(os.path.join(root.encode(), b"caf\xe9"))
        top = json.loads(browse("/"))
        self.assertEqual((top["path"], top["parent"]), ("/", None))
        self.assertIn({"name": "tmp", "path": "/tmp"}, top["entries"])

        for path, message in (("relative/path", "Choose an absolute VM folder"),
                              (os.path.join(root, "link"), "Choose a real VM folder, not a symlink"),
                              (root + "/alpha/..", "Choose a real VM folder, not a symlink"),
                              (os.path.join(root, "notes.txt"), "Choose a real VM folder, not a symlink"),
                              (os.path.join(root, "missing"), "VM folder is unavailable"),
                              (os.path.join(self.data, "project-work"), "Zintu private state is not a project folder")):
            self.assertEqual(json.loads(browse(path)), {"error": message}, path)
        self.assertEqual(json.loads(browse(root, 3))["entries"], [])
        self.assertEqual(json.loads(browse(root, 4)), {"error": "Invalid folder offset"})

        # 4,096 entries of any kind can be browsed, 4,097 cannot.
        full = os.path.join(self.tmp, "full")
        for i in range(4096):
            if i % 16:
                write(os.path.join(full, "f%04d" % i), "")
            else:
                os.makedirs(os.path.join(full, "d%04d" % i))
        page = json.loads(browse(full))
        self.assertEqual((len(page["entries"]), page["next_offset"]), (128, 128))
        self.assertEqual(len(json.loads(browse(full, 128))["entries"]), 128)
        write(os.path.join(full, "one-more"), "")
        self.assertEqual(json.loads(browse(full)),
                         {"error": "Folder contains too many entries; enter a more specific folder path"})

    def test_a_direct_folder_is_chosen_again(self):
        self.serve()
        src = os.path.join(self.tmp, "src")
        os.makedirs(src)
        folder = self.register(src)
        agent = self.create_agent("Direct")
        direct = {"operation": "prepare_workspace", "agent": agent, "folder": folder["id"], "direct": True}
        self.assertEqual(self.ask(direct), '{"direct":true}')
        self.assertEqual(self.ask(direct), '{"direct":true}')
        self.assertEqual(self.view()["direct_folders"], {agent: folder})
        self.assertEqual(self.error(dict(direct, direct=False)),
                         "This agent edits its original folder; create a new agent for a private copy")
        self.assertEqual(self.error(dict(direct, agent=str(uuid.uuid4()))), "Agent no longer exists")


if __name__ == "__main__":
    owner_test.PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
