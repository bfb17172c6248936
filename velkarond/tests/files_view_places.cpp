// The folder view's names and places: path components, folder names and
// numbered names, the shared folders shown for contacts, the own top level
// beside the categories, and the order and fields of a listing.

#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_places {

using namespace files_view;

// Empty pieces between slashes are dropped, so leading, doubled and trailing slashes leave no
// trace: "a//b/" gives "a" and "b", and "/" gives no parts, just as "" does. A space is an
// ordinary character of a name.
TEST(FilesViewNames, Parts) {
    struct Case {
        std::string path;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"", {}}, {"/", {}}, {"a//b/", {"a", "b"}}, {"/a/b", {"a", "b"}}, {"a b/c", {"a b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(onefolder::parts(c.path), c.parts) << c.path;
}

// The parent comes back joined again with single slashes, so "/x//y/z/" gives "x/y" and "z", and a
// name at the top level has the empty parent. A path with no parts has nothing to split off, and a
// last part of "." or ".." is refused in words that quote that part and not the whole path.
TEST(FilesViewNames, SplitLast) {
    EXPECT_EQ(*onefolder::split_last("a"), (std::pair<std::string, std::string>{"", "a"}));
    EXPECT_EQ(*onefolder::split_last("/x//y/z/"), (std::pair<std::string, std::string>{"x/y", "z"}));
    EXPECT_EQ(onefolder::split_last("").error().message(), "name something in the folder");
    EXPECT_EQ(onefolder::split_last("/").error().message(), "name something in the folder");
    EXPECT_EQ(onefolder::split_last("a/..").error().message(), "\"..\" cannot be a name");
    EXPECT_EQ(onefolder::split_last("..").error().message(), "\"..\" cannot be a name");
    EXPECT_EQ(onefolder::split_last("a/.").error().message(), "\".\" cannot be a name");
}

// Free text becomes one usable path component. Blanks around it go, the no-break space U+00A0 and
// the ideographic space U+3000 included; what is then empty becomes "_", and "." and ".." get a
// "_" in front. A slash or a NUL inside turns into "-". The NUL case is built with its length of
// 3, since a string made from the bare literal would end after "a".
TEST(FilesViewNames, FolderNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Friends", "Friends"},       {"  Work \t", "Work"},    {"", "_"},
        {" ", "_"},                   {".", "_."},              {"..", "_.."},
        {"a/b", "a-b"},               {std::string("a\0b", 3), "a-b"},
        {"\u00a0Home\u3000", "Home"}, {"/", "-"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(onefolder::folder_name(text), name) << text;
}

// The number goes before the last extension, and a dot at the very start does not begin one, so
// ".profile" is numbered at its end. Counting starts at 2 even when nothing is taken, so the
// caller decides whether a number is needed at all. With "report (2).pdf" taken, the next one
// tried is "report (3).pdf".
TEST(FilesViewNames, Numbered) {
    struct Case {
        std::string name;
        std::unordered_set<std::string> taken;
        std::string numbered;
    };
    const Case cases[] = {
        {"report.pdf", {}, "report (2).pdf"},
        {"report.pdf", {"report (2).pdf"}, "report (3).pdf"},
        {".profile", {}, ".profile (2)"},
        {"Groups", {"Groups", "Groups (2)"}, "Groups (3)"},
        {"a.tar.gz", {}, "a.tar (2).gz"},
        {"plain", {"plain"}, "plain (2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(onefolder::numbered(c.name, c.taken), c.numbered) << c.name;
}

using FilesViewPlaces = FilesHub;

TEST_F(FilesViewPlaces, ContactsAreNamedUnderTheirCategories) {
    add_contact(3, "Bea", "Friends");
    add_contact(2, "Bea", "Friends");
    // A category called "Groups" does not keep that name here. The first number is gone too,
    // because Di's category is literally "Groups (2)", so Cy is listed under "Groups (3)".
    add_contact(4, "Cy", "Groups");
    add_contact(5, "Di", "Groups (2)");
    add_contact(6, "Ed", "  ");
    add_contact(7, "", "Work");
    const auto shown = onefolder::relationships(*hub);
    std::vector<std::string> paths;
    for (const auto& s : shown) paths.push_back(s.path());
    // Sorted by (category, name, identity): identity 2 before 3.
    // A blank category reads as "People", a contact without a name by its short key.
    EXPECT_EQ(paths, (std::vector<std::string>{"Friends/Bea", "Friends/Bea (2)", "Groups (3)/Cy", "Groups (2)/Di",
                                               "People/Ed", "Work/07070707"}));
    // Added second but listed first: the identity decides between the two contacts named Bea, so
    // which of them gets " (2)" does not depend on the order they were added in.
    EXPECT_EQ(shown[0].whose.contact()->identity[0], 2);
    // This is the longer form of the key, 16 hex digits, where the nameless contact's folder above
    // shows 8.
    EXPECT_EQ(*shown[0].who(), "0202020202020202");
    // Each category appears once, sorted by the name shown. The contacts above follow the
    // category's own text instead, which is why Cy's "Groups (3)" comes before Di's "Groups (2)"
    // there and after it here.
    EXPECT_EQ(onefolder::categories(shown),
              (std::vector<std::string>{"Friends", "Groups (2)", "Groups (3)", "People", "Work"}));
    EXPECT_EQ(onefolder::dst_path_hint(&shown[0]), "Friends/Bea");
    EXPECT_EQ(onefolder::dst_path_hint(nullptr), "");
}

TEST_F(FilesViewPlaces, PathsResolve) {
    // This adds the contact without a space held for it, which the refusal of "Friends/Bea" below
    // depends on.
    add_contact(2, "Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("Docs/a.txt", pattern(10));
    for (const auto* p : {"", "/", "//"}) {
        const auto a = at(p);
        EXPECT_TRUE(a.place.mine() && a.is_root() && a.kind == onefolder::kind::FOLDER) << p;
    }
    // Both spellings must lead to the same node, not merely to nodes that look alike.
    EXPECT_EQ(at("Docs//a.txt/").node, at("Docs/a.txt").node);
    EXPECT_EQ(at("Docs/a.txt").kind, onefolder::kind::FILE);
    EXPECT_EQ(at("Friends").place.category()->text, "Friends");
    const struct {
        const char* path;
        const char* message;
    } refused[] = {
        {"Friends/Nobody", "Friends/Nobody is not in your files"},
        // The shared folder is shown; its space is not held here.
        {"Friends/Bea", "that space is not here yet"},
        {"Docs/a.txt/b", "Docs/a.txt/b is not in your files"},
        {"Nothing", "Nothing is not in your files"},
    };
    // The messages quote the whole path asked for, not the part that failed: a file has no
    // children, so "Docs/a.txt/b" is reported in full as absent.
    for (const auto& r : refused) {
        auto a = onefolder::resolve(*hub, r.path);
        ASSERT_FALSE(a) << r.path;
        EXPECT_EQ(a.error().message(), r.message);
    }
    // A category resolves as a place, yet it cannot serve as a folder to put things in, so
    // folder() is stricter than resolve().
    EXPECT_EQ(onefolder::folder(*hub, "Friends").error().message(),
              "Friends lists shared folders: put files in one of them");
    EXPECT_EQ(onefolder::folder(*hub, "Docs/a.txt").error().message(), "Docs/a.txt is not a folder");
    const auto docs = at("Docs");
    const auto file = at("Docs/a.txt");
    // A node counts as within itself. The first node is the outer one and the second is looked for
    // beneath it, so swapping them turns the answer to false.
    EXPECT_TRUE(onefolder::within(*hub, files_id, docs.node, docs.node));
    EXPECT_TRUE(onefolder::within(*hub, files_id, docs.node, file.node));
    EXPECT_FALSE(onefolder::within(*hub, files_id, file.node, docs.node));
    // The same pair of nodes that was true under the own files' id is false under another space's
    // id, and asking is not an error.
    Key32 elsewhere{};
    elsewhere.fill(9);
    EXPECT_FALSE(onefolder::within(*hub, elsewhere, docs.node, file.node));
}

TEST_F(FilesViewPlaces, AnOwnFolderNamedLikeACategoryIsNumbered) {
    // The folder has to be made before the contact is added: once the category is listed, mkdir
    // refuses the name, as the second attempt below shows.
    ASSERT_TRUE(onefolder::mkdir(*hub, "Friends"));
    add_contact(2, "Bea", "Friends");
    EXPECT_EQ(names(""), (std::vector<std::string>{"Friends", "Friends (2)"}));
    // The category takes the plain name and the own folder is reached by its numbered one,
    // although it was there first.
    EXPECT_TRUE(at("Friends").place.category());
    EXPECT_TRUE(at("Friends (2)").place.mine());
    // Equal heads before and after show that the refused mkdir wrote nothing to the own files.
    const auto before = heads();
    auto made = onefolder::mkdir(*hub, "Friends");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Friends is where shared folders are listed; choose another name");
    EXPECT_EQ(heads(), before);
}

TEST_F(FilesViewPlaces, ListingOrderAndFields) {
    add_contact(2, "Bea", "friends");
    add_contact(3, "Cy", "Work");
    ASSERT_TRUE(onefolder::mkdir(*hub, "b"));
    ASSERT_TRUE(onefolder::mkdir(*hub, "Apple"));
    write("Zed.txt", pattern(5));
    write("apple.txt", pattern(2000));
    write("Apple.TXT", pattern(3));
    auto l = onefolder::list(*hub, "");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->place.kind, "mine");
    EXPECT_FALSE(l->place.name);
    std::vector<std::string> order;
    for (const auto& f : l->files) order.push_back(f.name);
    // Folders and categories first without regard to case, then files; equal
    // keys keep the order the files view listed them in.
    EXPECT_EQ(order, (std::vector<std::string>{"Apple", "b", "friends", "Work", "Apple.TXT", "apple.txt", "Zed.txt"}));
    // Categories, own folders and files fill different fields. An own folder reports zero versions
    // and neither size nor time, while a file written once reports one version and a time.
    for (const auto& f : l->files) {
        if (f.name == "friends" || f.name == "Work") {
            EXPECT_EQ(f.category, true);
            EXPECT_TRUE(f.folder);
            EXPECT_FALSE(f.versions);
        } else if (f.folder) {
            EXPECT_FALSE(f.category);
            EXPECT_EQ(f.versions, 0u);
            EXPECT_FALSE(f.size);
            EXPECT_FALSE(f.time);
        } else {
            EXPECT_EQ(f.versions, 1u);
            EXPECT_TRUE(f.time);
            EXPECT_FALSE(f.added_by) << "written by this person";
            EXPECT_FALSE(f.mine) << "only in shared folders";
        }
        if (f.name == "apple.txt") EXPECT_EQ(f.size, 2000u);
    }
    // Listing a category works although Cy's space is not held here: the contact still appears as
    // a folder, with a key and no group.
    auto cat = onefolder::list(*hub, "Work");
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->place.kind, "category");
    EXPECT_EQ(cat->place.name, "Work");
    ASSERT_EQ(cat->files.size(), 1u);
    EXPECT_EQ(cat->files[0].name, "Cy");
    EXPECT_TRUE(cat->files[0].folder);
    EXPECT_TRUE(cat->files[0].who);
    EXPECT_FALSE(cat->files[0].group);
    EXPECT_EQ(onefolder::list(*hub, "Zed.txt").error().message(), "Zed.txt is not a folder");
}

// Case is set aside by Unicode's full mapping, not ASCII's alone.
TEST_F(FilesViewPlaces, ListingIgnoresCaseBeyondAscii) {
    write("\u00d6b.txt", pattern(1));
    write("\u00f6a.txt", pattern(1));
    EXPECT_EQ(names(""), (std::vector<std::string>{"\u00f6a.txt", "\u00d6b.txt"}));
}

TEST_F(FilesViewPlaces, ConflictsShowTwoValuesAndACopy) {
    write("notes.txt", pattern(4));
    write("notes.txt", pattern(5));
    concurrent("notes.txt", pattern(6, 9));
    auto l = onefolder::list(*hub, "");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->files.size(), 2u);
    for (const auto& f : l->files) EXPECT_EQ(f.versions, 2u) << f.name;
    // The copy's name is made up by the view, so it is found as the entry that is not "notes.txt",
    // whichever comes first.
    const auto copy = l->files[0].name == "notes.txt" ? l->files[1] : l->files[0];
    EXPECT_NE(copy.name, "notes.txt");
    // The copy's path resolves to one particular value of the file, which is what lets it be
    // removed by itself.
    EXPECT_TRUE(at(copy.name).value);
    // Removing the copy keeps the file with the last value.
    const auto last = values("notes.txt").back();
    ASSERT_TRUE(onefolder::remove(*hub, copy.name));
    // The removal settles the conflict: one value is left, equal to the last one read before it.
    const auto now = values("notes.txt");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].content, last.content);
    EXPECT_EQ(names(""), (std::vector<std::string>{"notes.txt"}));
}

}  // namespace files_view_places

}  // namespace
