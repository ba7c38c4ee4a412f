create table ty(i integer, bi bigint, si smallint, ti tinyint, n numeric(10,2), d double, f float,
  dt date, ts datetime, tm time, v varchar(10), bl blob, b boolean);
insert into ty values(1, -9223372036854775808, 7, 3, 12.5, 2.5, 1.5, '1970-01-01',
  '1969-12-31 23:59:59.999', '12:34:56.789', 'abc', x'0102', 1);
insert into ty values(null, null, null, null, null, null, null, null, null, null, null, null, null);
insert into ty values(-2, 9223372036854775807, -32768, -1, -0.05, -1e300, 3.25e-7, '2024-02-29',
  '2000-01-01 00:00:00', '00:00:00', 'x y', x'00ff', 0);
create table big(k integer, v varchar(20));
insert into big with recursive c(x) as (select 1 union all select x + 1 from c where x < 10000)
  select x, 'row ' || x from c;
create table s(k integer, v varchar(20));
