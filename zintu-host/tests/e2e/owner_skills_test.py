#!/usr/bin/env python3
"""Runs the built zintu-host serve with the loopback GitHub stand-in and
manages the host's skills through `zintu-host owner`: every action of the
`skills` operation against a catalogue of standalone skills and a plugin
marketplace in a real Git repository, the request's own checks, reviews
that expire, and the two skills workers with the busy answer for a third."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import uuid

import control_test
from control_test import DEADLINE, Serving, environment
from owner_test import compact, eventually, raw_exchange

PROGRAM = None
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "zintu-testing", "fakes",
                        "github_fake.py")
BUSY = b'{"error":"Cloud skills are busy. Try again when the current request finishes"}'
EXPIRED = "This review expired. Review the package again before continuing"


def skill_md(name, description, body="Body.\n"):
    return "---\nname: %s\ndescription: %s\n---\n%s" % (name, description, body)


class GitHubStandIn:
    """The stand-in's hosts on loopback ports; answers are files below its root."""

    def __init__(self, directory):
        self.root = os.path.join(directory, "root")
        os.makedirs(self.root)
        self.proc = subprocess.Popen([sys.executable, STAND_IN, "--root", self.root, "--certs", directory],
                                     stdout=subprocess.PIPE)
        words = self.proc.stdout.readline().decode().split()
        assert words and words[0] == "ready", words
        self.ports = dict(w.split("=") for w in words[1:])
        self.ca_file = os.path.join(directory, "ca.pem")

    def authority(self, role):
        return "127.0.0.1:" + self.ports[role]

    def serve(self, role, path, data):
        target = os.path.join(self.root, role, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def fetches(self, path):
        try:
            with open(os.path.join(self.root, "requests.log")) as f:
                return sum(1 for line in f if json.loads(line)["path"] == "/" + path)
        except FileNotFoundError:
            return 0

    def environment(self):
        return {"ZINTU_GITHUB_WEB_HOST": self.authority("web"), "ZINTU_GITHUB_RAW_HOST": self.authority("raw"),
                "ZINTU_GITHUB_API_HOST": self.authority("api"), "ZINTU_GITHUB_ARCHIVE_HOST": self.authority("archive"),
                "ZINTU_GITHUB_CA_FILE": self.ca_file}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()


class OwnerSkillsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.stand_in = GitHubStandIn(os.path.join(self.tmp, "github"))
        self.make_repository()
        self.data = os.path.join(self.tmp, "data")
        self.env = environment(self.tmp, self.data)
        self.env.update(self.stand_in.environment())
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        self.desktop = self.owner({"operation": "snapshot"})["active_desktop"]

    def tearDown(self):
        self.host.stop()
        self.stand_in.stop()
        self._tmp.cleanup()

    # ----- the repository behind both marketplaces -----

    def make_repository(self):
        """A repository o/r holding three standalone skills and a plugin
        marketplace, served as GitHub's archives at HEAD and at its commit,
        and a catalogue of the three skills on the plain host."""
        repo = os.path.join(self.tmp, "repo")
        files = {
            "skills/pdf-tools/SKILL.md": skill_md("pdf-tools", "Tools for Pdf files."),
            "skills/notes/SKILL.md": skill_md("notes", "Notes."),
            "skills/raw/SKILL.md": skill_md("raw", "Raw files."),
            "skills/raw/bad.bin": b"\xff\xfe",
            ".claude-plugin/marketplace.json": '{"name":"tools","plugins":[{"name":"docs","source":"./plugins/docs"}]}',
            "plugins/docs/skills/a/SKILL.md": skill_md("a", "Plugin skill a."),
            "plugins/docs/skills/b/SKILL.md": skill_md("b", "Plugin skill b."),
        }
        files.update({"skills/notes/f%02d.txt" % i: "text\n" for i in range(15)})
        for path, data in files.items():
            target = os.path.join(repo, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())

        def git(*args):
            return subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                                   check=True, capture_output=True).stdout

        git("init", "-q")
        git("add", "-A")
        git("commit", "-qm", "c")
        self.commit = git("rev-parse", "HEAD").decode().strip()
        tar = git("archive", "--format=tar", "--prefix=r-%s/" % self.commit, "HEAD")
        archive = subprocess.run(["gzip", "-n"], input=tar, check=True, capture_output=True).stdout
        self.archive_path = "o/r/tar.gz/" + self.commit
        self.stand_in.serve("archive", "o/r/tar.gz/HEAD", archive)
        self.stand_in.serve("archive", self.archive_path, archive)

        def entry(identifier, name):
            return {"id": identifier, "name": name, "description": "The %s skill." % name,
                    "source": {"owner": "o", "repository": "r", "git_ref": self.commit,
                               "subdirectory": "skills/" + name}}

        catalogue = {"schema_version": 1, "name": "Team",
                     "entries": [entry("pdf-id", "pdf-tools"), entry("notes-id", "notes"), entry("raw-id", "raw")]}
        self.stand_in.serve("plain", "c.json", compact(catalogue))
        self.catalogue = {"kind": "https", "value": "https://%s/c.json" % self.stand_in.authority("plain")}
        self.plugins = {"kind": "https", "value": "https://%s/o/r" % self.stand_in.authority("web")}

    # ----- requests -----

    def owner(self, request):
        """`zintu-host owner` with one request; gives the printed value."""
        p = subprocess.run([PROGRAM, "owner"], input=compact(request).encode(), capture_output=True, env=self.env,
                           timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = p.stdout.decode()
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        return json.loads(out)

    def skills_request(self, request, desktop=None):
        return {"operation": "skills", "desktop": desktop or self.desktop, "request": request}

    def skills(self, request, desktop=None):
        return self.owner(self.skills_request(request, desktop))

    def reply(self, request, kind):
        """The data of a reply of `kind`."""
        got = self.skills(request)
        self.assertEqual(list(got), ["kind", "data"], got)
        self.assertEqual(got["kind"], kind, got)
        return got["data"]

    def error(self, request, desktop=None):
        got = self.skills(request, desktop)
        self.assertEqual(list(got), ["error"], got)
        return got["error"]

    def skill(self, identifier):
        return {"kind": "skill", "source": self.catalogue, "id": identifier}

    def plugin(self):
        return {"kind": "plugin", "source": self.plugins, "name": "docs"}

    def add_both_marketplaces(self):
        for typed in ("o/r", self.catalogue["value"]):
            self.reply({"action": "add_marketplace", "source": typed}, "snapshot")

    def installed(self, snapshot):
        return {entry["name"]: entry for entry in snapshot["installed"]}

    # ----- the cases -----

    def test_every_action_answers_its_reply_kind(self):
        snapshot = self.reply({"action": "snapshot"}, "snapshot")
        self.assertEqual(list(snapshot), ["desktop", "marketplaces", "installed", "installed_total", "catalog_source",
                                          "catalog_name", "catalog", "catalog_total", "catalog_error", "issues"])
        self.assertEqual(snapshot["desktop"], self.desktop)
        # A snapshot ignores whatever else its request holds; a search does not.
        self.assertEqual(self.reply({"action": "snapshot", "extra": 1}, "snapshot"), snapshot)
        self.assertEqual(self.error({"action": "search", "query": "x", "extra": 1}), "Invalid owner request")

        # Adding a repository typed as owner/repository saves the HTTPS form it reads as.
        added = self.reply({"action": "add_marketplace", "source": "o/r"}, "snapshot")
        self.assertIn({"name": "tools", "source": self.plugins}, added["marketplaces"])
        self.assertEqual(self.error({"action": "add_marketplace", "source": "/srv/m.json"}),
                         "Cloud marketplaces require a GitHub repository or HTTPS URL")
        added = self.reply({"action": "add_marketplace", "source": self.catalogue["value"]}, "snapshot")
        self.assertEqual([m["source"] for m in added["marketplaces"] if m["source"]["kind"] == "https"],
                         [self.plugins, self.catalogue])

        # Selecting and removing take only the text the parser writes back.
        for action in ("select_marketplace", "remove_marketplace"):
            for loose in (self.stand_in.authority("web") + "/o/r", self.plugins["value"] + " "):
                self.assertEqual(self.error({"action": action, "source": {"kind": "https", "value": loose}}),
                                 "Invalid cloud marketplace source", (action, loose))
        selected = self.reply({"action": "select_marketplace", "source": self.catalogue}, "snapshot")
        self.assertEqual((selected["catalog_source"], selected["catalog_name"], selected["catalog_error"]),
                         (self.catalogue, "Team", None))
        self.assertEqual(sorted(item["name"] for item in selected["catalog"]), ["notes", "pdf-tools", "raw"])

        # A search of 256 bytes is searched; 257 bytes or a NUL byte are refused.
        found = self.reply({"action": "search", "query": "pdf".ljust(256)}, "snapshot")
        self.assertEqual([item["name"] for item in found["catalog"]], ["pdf-tools"])
        for query in ("pdf".ljust(257), "pdf\0"):
            self.assertEqual(self.error({"action": "search", "query": query}),
                             "Keep the cloud skill search within 256 bytes")

        # Review, page through and read a standalone skill, then install it.
        review = self.reply({"action": "review", "selection": self.skill("notes-id")}, "review")
        self.assertEqual(list(review), ["selection", "digest", "name", "description", "members", "notices"])
        self.assertEqual((review["selection"], review["name"]), (self.skill("notes-id"), "notes"))
        self.assertRegex(review["digest"], "^[0-9a-f]{64}$")
        self.assertEqual(review["members"][0]["files"], 16)
        page = {"action": "files", "selection": self.skill("notes-id"), "review": review["digest"], "member": "notes"}
        files = self.reply(dict(page, offset=0), "files")
        self.assertEqual(list(files), ["digest", "member", "names", "offset", "total"])
        self.assertEqual((files["digest"], len(files["names"]), files["total"]), (review["digest"], 16, 16))
        self.assertEqual(self.reply(dict(page, offset=16), "files")["names"], [])
        self.assertEqual(self.error(dict(page, offset=17)), "Invalid reviewed file page")
        for invalid in (page, dict(page, offset=-1)):
            self.assertEqual(self.error(invalid), "Invalid owner request")

        raw = self.reply({"action": "review", "selection": self.skill("raw-id")}, "review")
        read = {"action": "read_file", "selection": self.skill("raw-id"), "review": raw["digest"], "member": "raw"}
        self.assertEqual(self.reply(dict(read, path="bad.bin"), "file"),
                         {"digest": raw["digest"], "member": "raw", "path": "bad.bin", "text": None, "bytes": 2,
                          "truncated": False})
        self.assertEqual(self.reply(dict(read, path="SKILL.md"), "file")["text"], skill_md("raw", "Raw files."))

        install = {"action": "install", "selection": self.skill("notes-id"), "review": review["digest"],
                   "enabled": True}
        notes = self.installed(self.reply(install, "snapshot"))["notes"]
        self.assertEqual((notes["selection"], notes["enabled"]), ({"kind": "skill", "name": "notes"}, True))

        # A plugin is reviewed and installed as a whole, and its members are
        # managed only through it.
        docs = self.reply({"action": "review", "selection": self.plugin()}, "review")
        self.assertEqual((docs["name"], [m["name"] for m in docs["members"]]), ("docs@tools", ["a", "b"]))
        after = self.reply({"action": "install", "selection": self.plugin(), "review": docs["digest"],
                            "enabled": True}, "snapshot")
        plugin = self.installed(after)["docs@tools"]
        self.assertEqual((plugin["selection"]["kind"], plugin["skills"]), ("plugin", ["a", "b"]))
        # The members are installed under names of their own, which the owner
        # may still try as standalone skills.
        library = os.path.join(self.data, "skills")
        members = sorted(n for n in os.listdir(library) if n.startswith("plugin-docs-"))
        self.assertEqual([re.sub("-[0-9a-f]{16}$", "", n) for n in members], ["plugin-docs-a", "plugin-docs-b"])
        for name in members:
            member = {"kind": "skill", "name": name}
            for request in ({"action": "set_enabled", "selection": member, "enabled": False},
                            {"action": "remove", "selection": member}):
                self.assertEqual(self.error(request), "Manage this skill through its installed plugin", request)
        off = self.reply({"action": "set_enabled", "selection": plugin["selection"], "enabled": False}, "snapshot")
        self.assertFalse(self.installed(off)["docs@tools"]["enabled"])
        gone = self.reply({"action": "remove", "selection": plugin["selection"]}, "snapshot")
        self.assertNotIn("docs@tools", self.installed(gone))
        self.assertEqual([n for n in os.listdir(library) if n.startswith("plugin-docs-")], [])

        # A standalone skill is turned off and removed by name.
        off = self.reply({"action": "set_enabled", "selection": notes["selection"], "enabled": False}, "snapshot")
        self.assertFalse(self.installed(off)["notes"]["enabled"])
        gone = self.reply({"action": "remove", "selection": notes["selection"]}, "snapshot")
        self.assertNotIn("notes", self.installed(gone))

        # Removing a marketplace keeps the others.
        left = self.reply({"action": "remove_marketplace", "source": self.plugins}, "snapshot")
        self.assertNotIn(self.plugins, [m["source"] for m in left["marketplaces"]])

    def test_desktops_and_review_tokens(self):
        self.add_both_marketplaces()
        # A deleted or unknown desktop fails before the action's own checks.
        create = {"operation": "command", "action": {"CreateDesktop": {"name": "Scratch"}}}
        deleted = list(self.owner(create)["created"][0].values())[0]
        self.owner({"operation": "command", "action": {"DeleteDesktop": {"desktop": deleted}}})
        for gone in (deleted, str(uuid.uuid4())):
            for request in ({"action": "snapshot"}, {"action": "search", "query": "q" * 257},
                            {"action": "add_marketplace", "source": "/srv/m.json"}):
                self.assertEqual(self.error(request, gone), "This cloud desktop no longer exists", request)

        # A digest the host never issued, and an issued one in upper case.
        review = self.reply({"action": "review", "selection": self.skill("pdf-id")}, "review")
        for digest in ("ab" * 32, review["digest"].upper()):
            page = {"action": "files", "selection": self.skill("pdf-id"), "review": digest, "member": "pdf-tools",
                    "offset": 0}
            self.assertEqual(self.error(page), EXPIRED, digest)

        # An install soon after its review passes, unless four newer reviews came since.
        def install(identifier, digest):
            return {"action": "install", "selection": self.skill(identifier), "review": digest, "enabled": False}

        for selection in (self.skill("notes-id"), self.skill("raw-id"), self.plugin()):
            self.reply({"action": "review", "selection": selection}, "review")
        self.assertIn("pdf-tools", self.installed(self.reply(install("pdf-id", review["digest"]), "snapshot")))
        raw = self.reply({"action": "review", "selection": self.skill("raw-id")}, "review")
        for selection in (self.skill("notes-id"), self.plugin(), self.skill("pdf-id"), self.skill("notes-id")):
            self.reply({"action": "review", "selection": selection}, "review")
        self.assertEqual(self.error(install("raw-id", raw["digest"])), EXPIRED)
        self.assertNotIn("raw", self.installed(self.reply({"action": "snapshot"}, "snapshot")))

    def test_a_third_skills_request_is_busy_while_the_host_answers_others(self):
        self.add_both_marketplaces()
        # Reviews wait at the archive download until the test lets them go.
        self.stand_in.serve("archive", self.archive_path + ".behaviour", "hold")
        fetched = self.stand_in.fetches(self.archive_path)
        review = compact(self.skills_request({"action": "review", "selection": self.skill("pdf-id")})).encode()
        request = os.path.join(self.tmp, "review.json")
        with open(request, "wb") as f:
            f.write(review)
        running = []
        for _ in range(2):
            with open(request, "rb") as stdin:
                running.append(subprocess.Popen([PROGRAM, "owner"], stdin=stdin, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, env=self.env))
        try:
            self.assertTrue(eventually(lambda: self.stand_in.fetches(self.archive_path) == fetched + 2))

            socket_path = os.path.join(self.data, "host-owner.sock")
            snapshot = compact(self.skills_request({"action": "snapshot"})).encode()
            self.assertEqual(raw_exchange(socket_path, snapshot), BUSY)
            self.assertEqual(len(BUSY), 78)
            self.assertEqual(self.skills({"action": "snapshot"}), json.loads(BUSY))
            health = self.owner({"operation": "health"})
            self.assertEqual(list(health), ["version", "runtime_revision", "data_revision"])
        finally:
            self.stand_in.serve("archive", self.archive_path + ".release", "")
            replies = [p.communicate(timeout=DEADLINE) for p in running]
        for out, err in replies:
            got = json.loads(out)
            self.assertEqual((got["kind"], got["data"]["name"]), ("review", "pdf-tools"), (out, err))
        # Both workers gave their slots back.
        self.assertEqual(self.skills({"action": "snapshot"})["kind"], "snapshot")


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
