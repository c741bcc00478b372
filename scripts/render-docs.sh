#!/usr/bin/env bash
# The documentation as it is installed, in both packages: README.md and every page under docs/
# rendered to HTML by cmark-gfm (GitHub's Markdown: tables, autolinks), beside the pictures, the
# effect gallery and the sample server, in the same folders, so every link between them works.
#   scripts/render-docs.sh OUT_FOLDER      (OUT_FOLDER is emptied first)
# A link to a page (`settings.md#the-keys`) leads to its HTML page, and each heading carries the
# id GitHub gives it, so the anchors written for the repository's web view hold too.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: scripts/render-docs.sh OUT_FOLDER" >&2; exit 2; }
command -v cmark-gfm >/dev/null || { echo "render-docs: cmark-gfm missing: run scripts/setup.sh" >&2; exit 1; }
out=$1
rm -rf "$out"
mkdir -p "$out"

# The page body from cmark-gfm in, the whole page out: links to pages made .html, ids on the
# headings, the title from the first heading, a link back to the index on every other page.
# $1: the way from the page's folder up to the top ("" or "../" or "../../").
render_filter='
use strict; use warnings;
my $up = shift @ARGV;
local $/; my $body = <STDIN>;
sub plain { my $t = shift; $t =~ s/<[^>]*>//g;
  my %e = (amp => "&", lt => "<", gt => ">", quot => "\"", "#39" => "\x27");
  $t =~ s/&(amp|lt|gt|quot|#39);/$e{$1}/g; return $t; }
my %seen; my $title = "";
$body =~ s{<h([1-6])>(.*?)</h\1>}{
  my ($level, $inner) = ($1, $2);
  my $text = plain($inner);
  $title = $text if $title eq "" && $level == 1;
  (my $slug = lc $text) =~ s/[^\w\- ]//g; $slug =~ s/ /-/g;
  my $n = $seen{$slug}++; $slug .= "-$n" if $n;
  "<h$level id=\"$slug\">$inner</h$level>"
}ges;
# Only links within these pages: none with a scheme (http:, mailto:), none from the root.
$body =~ s{(href="(?![a-zA-Z][a-zA-Z0-9+.-]*:|/))([^"#]*)\.md(?=["#])}{$1$2.html}g;
$title = "Velarix" if $title eq "";
(my $html_title = $title) =~ s/&/&amp;/g; $html_title =~ s/</&lt;/g;
my $nav = $up eq "" ? "" : "<nav><a href=\"${up}README.html\">Velarix connector: documentation</a></nav>\n";
print <<"PAGE";
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$html_title</title>
<style>
body { font: 16px/1.5 system-ui, "Segoe UI", sans-serif; color: #1e293b; margin: 0 auto; padding: 1em 1.5em 3em; max-width: 52em; }
nav { font-size: 0.9em; margin-bottom: 1em; }
a { color: #1d4ed8; }
h1, h2, h3 { line-height: 1.25; }
h2 { border-bottom: 1px solid #cbd5e1; padding-bottom: 0.2em; margin-top: 1.8em; }
code, pre { font-family: Consolas, "DejaVu Sans Mono", monospace; font-size: 0.9em; background: #f1f5f9; }
code { padding: 0.1em 0.3em; border-radius: 3px; }
pre { padding: 0.8em 1em; overflow-x: auto; border-radius: 4px; }
pre code { padding: 0; background: none; }
table { border-collapse: collapse; margin: 1em 0; display: block; overflow-x: auto; }
th, td { border: 1px solid #cbd5e1; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #f1f5f9; }
img { max-width: 100%; }
</style>
</head>
<body>
$nav<main>
$body</main>
</body>
</html>
PAGE
'

render() {  # source.md target.html up
  cmark-gfm --validate-utf8 -e table -e strikethrough -e autolink -e tagfilter --to html "$1" |
    perl -CSD -e "$render_filter" "$3" >"$2"
}

render README.md "$out/README.html" ""
# Everything else under docs/ as it is, but what npm would put beside the sample server.
find docs -name node_modules -prune -o -type f ! -name '*.md' -print0 | xargs -0 -r cp --parents -t "$out"
find "$out" -type f -exec chmod 644 {} +
while IFS= read -r -d '' page; do
  mkdir -p "$out/$(dirname "$page")"
  up=$(dirname "$page" | sed 's|[^/]*|..|g; s|$|/|')
  render "$page" "$out/${page%.md}.html" "$up"
done < <(find docs -name node_modules -prune -o -type f -name '*.md' -print0)
